# The Windows package (cpack -G ZIP in the Windows tree, see scripts/windows-package.sh): one
# folder holding bin/ (blur-worker.exe, blur-host.exe, orxmemory_shared.dll, img_bg_blur.dll),
# share/blur/models, the host headers with the import library and the CMake and pkg-config
# files for MinGW hosts, and README.txt.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME blur)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME blur-${PROJECT_VERSION}-windows-x86_64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# The tree is built with debug information; the package's programs leave it out.
set(CPACK_STRIP_FILES ON)

# Notepad and every other Windows editor read CR LF.
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README.txt
    ${PROJECT_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION .)

include(CPack)
