# Stand-in for OpenWrt's rules.mk: the install commands a package's
# Package/NAME/install uses, as the build system defines them.
INSTALL_DIR:=install -d -m0755
INSTALL_BIN:=install -m0755
INSTALL_DATA:=install -m0644
INSTALL_CONF:=install -m0600
CP:=cp -fpR
SED:=sed -i -e
