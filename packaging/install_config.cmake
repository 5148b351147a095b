# Install step of the sample configurations, run by cmake --install with
# the prefix of that run in CMAKE_INSTALL_PREFIX. The directories follow
# GNUInstallDirs: the configuration goes to /etc for the prefixes / and
# /usr, to /etc/opt/NAME for /opt/NAME, else to PREFIX/etc; absolute
# CMAKE_INSTALL_SYSCONFDIR and CMAKE_INSTALL_DATADIR are taken as given.
# An existing configuration is kept: it may hold the router's settings.
string(REGEX REPLACE "/+$" "" _prefix "${CMAKE_INSTALL_PREFIX}")
if(IS_ABSOLUTE "${ACC_SYSCONFDIR}")
    set(_sysconf "${ACC_SYSCONFDIR}")
elseif(_prefix STREQUAL "" OR _prefix STREQUAL "/usr")
    set(_sysconf "/${ACC_SYSCONFDIR}")
elseif(_prefix MATCHES "^/opt/")
    set(_sysconf "/${ACC_SYSCONFDIR}${_prefix}")
else()
    set(_sysconf "${_prefix}/${ACC_SYSCONFDIR}")
endif()
if(IS_ABSOLUTE "${ACC_DATADIR}")
    set(_datadir "${ACC_DATADIR}")
else()
    set(_datadir "${_prefix}/${ACC_DATADIR}")
endif()

set(ACC_CONFDIR "${_sysconf}/tavuro")
set(ACC_SCRIPTDIR "${_datadir}/tavuro")
set(_out "${ACC_PKG_BIN}/installed")
foreach(name acc-ctrl acc-proxy acc-ipsetd)
    configure_file("${ACC_PKG_SRC}/${name}.json.in" "${_out}/${name}.json" @ONLY)
    if(EXISTS "$ENV{DESTDIR}${ACC_CONFDIR}/${name}.json")
        message(STATUS "Keeping: $ENV{DESTDIR}${ACC_CONFDIR}/${name}.json")
        file(INSTALL DESTINATION "${ACC_CONFDIR}" TYPE FILE RENAME "${name}.json.new"
             FILES "${_out}/${name}.json")
    else()
        file(INSTALL DESTINATION "${ACC_CONFDIR}" TYPE FILE FILES "${_out}/${name}.json")
    endif()
endforeach()
if(ACC_UPGRADE_KEY_PEM)
    file(INSTALL DESTINATION "${ACC_CONFDIR}" TYPE FILE RENAME upgrade-pub.pem
         FILES "${ACC_UPGRADE_KEY_PEM}")
endif()
