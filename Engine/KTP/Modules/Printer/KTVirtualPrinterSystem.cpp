#include "Engine/KTP/Modules/Printer/KTVirtualPrinterSystem.h"
