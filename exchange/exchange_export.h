// Marks what the exchange's shared library exports: the worker side (SharedBufferExchangeApi)
// and the host side (HostChannel). The library is built with hidden visibility, so nothing
// else in it is reachable from outside.
#pragma once

#ifdef _WIN32
// A DLL exports what its own objects mark; users call through the import library, which needs
// no mark, so the same declarations serve the static core as well.
#ifdef BLUR_EXCHANGE_BUILDING
#define BLUR_EXCHANGE_API __declspec(dllexport)
#else
#define BLUR_EXCHANGE_API
#endif
#define BLUR_EXCHANGE_INTERNAL
#else
#define BLUR_EXCHANGE_API __attribute__((visibility("default")))
// Inside an exported class: a part that stays private to the library.
#define BLUR_EXCHANGE_INTERNAL __attribute__((visibility("hidden")))
#endif
