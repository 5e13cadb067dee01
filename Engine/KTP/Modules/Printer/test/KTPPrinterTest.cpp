#include "Engine/KTP/Modules/Printer/KTPPrinter.h"
