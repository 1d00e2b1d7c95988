# The Debian package, unpacked as dpkg does; run by scripts/test.sh after scripts/package.sh,
# with the label "package" (the plain run leaves it out).
blur_add_test(package_test SOURCES package/package_test.cc LABELS package
    LIBS blur_testing_processes)
