# The Debian package: the plugin binary alone, in the directory that the
# agent's plugin_dir setting names (README, "Installing the plugin on a
# node"). `cmake --build build --target package` builds it with CPack.
#
# The run-time libraries' packages come from the binary itself
# (dpkg-shlibdeps); LXC and its templates are needed beside them because the
# plugin drives containers through liblxc and creates them from templates.

set(TARVO_PLUGIN_DIR lib/tarvo/plugins
    CACHE STRING "Plugin directory, relative to the install prefix")
install(TARGETS tarvo-driver-lxc RUNTIME DESTINATION ${TARVO_PLUGIN_DIR})

execute_process(COMMAND dpkg --print-architecture
                OUTPUT_VARIABLE TARVO_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _arch_result)
if(NOT _arch_result EQUAL 0 OR TARVO_DEB_ARCH STREQUAL "")
  message(FATAL_ERROR "dpkg --print-architecture failed: the package needs dpkg-dev")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvo-driver-lxc)
set(CPACK_PACKAGE_VERSION ${TARVO_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "Tarvo developers <tarvo@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Tarvo task driver that runs tasks as LXC system containers")
set(CPACK_PACKAGE_DESCRIPTION
    "A plugin for the Tarvo scheduler's client agent: it creates each task's \
container from an LXC template through liblxc, limits, watches and samples \
it, and finds it again after the agent restarts.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
configure_file(${CMAKE_CURRENT_LIST_DIR}/package_install.cmake.in
               ${CMAKE_BINARY_DIR}/package_install.cmake @ONLY)
set(CPACK_INSTALL_CMAKE_PROJECTS "")
set(CPACK_INSTALL_SCRIPTS ${CMAKE_BINARY_DIR}/package_install.cmake)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TARVO_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "lxc, lxc-templates")
set(CPACK_DEBIAN_FILE_NAME
    "${CPACK_PACKAGE_NAME}_${CPACK_PACKAGE_VERSION}_${TARVO_DEB_ARCH}.deb")
set(TARVO_DEB_FILE ${CMAKE_BINARY_DIR}/${CPACK_DEBIAN_FILE_NAME})
include(CPack)
