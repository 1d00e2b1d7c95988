// Marks what the exchange's shared library exports: the worker side (SharedBufferExchangeApi)
// and the host side (HostChannel). The library is built with hidden visibility, so nothing
// else in it is reachable from outside.
#pragma once

#define BLUR_EXCHANGE_API __attribute__((visibility("default")))
// Inside an exported class: a part that stays private to the library.
#define BLUR_EXCHANGE_INTERNAL __attribute__((visibility("hidden")))
