# Windows x86-64 with Debian's mingw-w64 cross compilers (the POSIX thread model, which
# std::thread and std::condition_variable need); programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BLUR_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BLUR_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BLUR_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${BLUR_MINGW_TRIPLET}-windres)

# Headers and libraries only from the cross tree (and the prefixes added to it later);
# programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${BLUR_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The runtime (libgcc, libstdc++, winpthread) is linked into every program and library, so
# that they run from any folder without the compiler's DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Tests run through Wine; its wine64 loader sits in Wine's library folder, not on PATH.
find_program(BLUR_WINE64 wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_CACHE)
if(BLUR_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BLUR_WINE64})
endif()
