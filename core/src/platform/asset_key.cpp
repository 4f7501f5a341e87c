#include "tavi/platform.hpp"

#if defined(__APPLE__)
#define TAVI_ASSET_SYSTEM "darwin"
#elif defined(__linux__)
#define TAVI_ASSET_SYSTEM "linux"
#else
#define TAVI_ASSET_SYSTEM "unknown"
#endif

#if defined(__aarch64__) || defined(__arm64__)
#define TAVI_ASSET_CPU "aarch64"
#elif defined(__x86_64__)
#define TAVI_ASSET_CPU "x86_64"
#else
#define TAVI_ASSET_CPU "unknown"
#endif

namespace tavi::platform {

std::string_view asset_key() { return TAVI_ASSET_SYSTEM "-" TAVI_ASSET_CPU "-helper"; }

}  // namespace tavi::platform
