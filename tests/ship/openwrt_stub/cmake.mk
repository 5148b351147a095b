# Stand-in for OpenWrt's cmake.mk: nothing is built here; the install
# tree of the build under test is given as PKG_INSTALL_DIR.
CMAKE_OPTIONS:=
