#include "foundation/modules/SSLStream/OpenSSL/VSSLSystemTrust.h"
