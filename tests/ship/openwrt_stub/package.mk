# Stand-in for OpenWrt's package.mk: BuildPackage makes the target "ipkg",
# which runs the package's install recipe into $(IPKG_DIR)/data and writes
# its control files into $(IPKG_DIR)/control, as the SDK does before it
# packs the .ipk. Set on the command line: IPKG_DIR, PKG_INSTALL_DIR.
define BuildPackage
$(eval $(Package/$(1)))
ipkg-dirs:
	rm -rf $(IPKG_DIR) && mkdir -p $(IPKG_DIR)/data $(IPKG_DIR)/control
# all lines of a recipe are expanded (and $$(file) written) before any runs
ipkg: ipkg-dirs
	$$(call Package/$(1)/install,$(IPKG_DIR)/data)
	$$(file >$(IPKG_DIR)/control/control,Package: $(1)$$(newline)Version: $(PKG_VERSION)-$(PKG_RELEASE)$$(newline)Depends: $$(strip $(DEPENDS))$$(newline)Architecture: all)
	$$(file >$(IPKG_DIR)/control/conffiles,$$(Package/$(1)/conffiles))
	$$(if $$(Package/$(1)/postrm),$$(file >$(IPKG_DIR)/control/postrm,$$(Package/$(1)/postrm)))
	printf '%s\n' '#!/bin/sh' '[ "$$$${IPKG_NO_SCRIPT}" = "1" ] && exit 0' \
		'. $$$${IPKG_INSTROOT}/lib/functions.sh' 'default_postinst $$$$0 "$$$$@"' \
		>$(IPKG_DIR)/control/postinst
endef

define newline


endef
