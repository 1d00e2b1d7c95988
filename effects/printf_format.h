// Format checks of the library's printf-like functions.
#pragma once

#ifdef _WIN32
// MinGW's C++ runtime formats with its own C99 printf (%zu, %lld), not the system's.
#define EFFECTS_PRINTF_FORMAT(text, first) __attribute__((format(gnu_printf, text, first)))
#else
#define EFFECTS_PRINTF_FORMAT(text, first) __attribute__((format(printf, text, first)))
#endif
