// The download redirection rules: a new CDN entry sends each accelerated
// device's connections to (address, port) to the local download proxy,
// by a DNAT rule in the nftables client script's table when that table
// has the chain, else in the iptables nat chain.
//
// Layer: system commands. Includes the context only.
#pragma once

#include <cstdint>

// Chain of the download redirections; the nftables client script puts it
// into its own table.
inline constexpr const char DL_CHAIN[] = "VEZERIZEV";
inline constexpr const char NFT_DL_TABLE[] = "tavuro_acc";

// Address and port in host order. Does nothing without an accelerated
// device; a failed command is logged.
void install_cdn_redirect(uint32_t dl_ip, uint16_t dl_port);
