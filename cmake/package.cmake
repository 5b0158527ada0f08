# SPDX-License-Identifier: BSD-3-Clause
# The Windows zip, made by CPack from the install rules of a Windows build (scripts/package.sh zip
# runs it), with the README and the licence at its top. The Debian packages are not CPack's: debian/
# is their source package, which dpkg-buildpackage builds (scripts/package.sh deb).
set(CPACK_PACKAGE_NAME toeplitz-link)
set(CPACK_PACKAGE_VENDOR "The toeplitz-link developers")
set(CPACK_PACKAGE_CONTACT "The toeplitz-link developers <maintainers@toeplitz-link.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "inverse and quadratic form of symmetric Toeplitz matrices over a link")
set(CPACK_PACKAGE_DESCRIPTION_FILE ${PROJECT_SOURCE_DIR}/cmake/templates/description.txt)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)
# Equal sources give equal archives.
set(CPACK_THREADS 0)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()

include(CPack)
