// Build-time values of the runtime model. The download origin comes from the
// generated build settings; the domestic exception hosts are kept here as
// build-time constants until the build settings carry them. Release builds
// replace the placeholder host names below with the real domestic endpoints.
#pragma once

#include <array>
#include <string_view>

#include "qm/build_settings.hpp"

namespace qm::client::runtime::build {

// Routing assets are downloaded only from https://<this host>.
inline constexpr std::string_view kDownloadOriginHost = qm::build::kDownloadOriginHost;

// Domestic endpoints that must see the person's real address when smart
// routing bypasses domestic traffic: public STUN servers of domestic services,
// public-address echo services, a video-delivery redirector, and the main
// domestic search, social, state-services and banking sites (22 names).
inline constexpr std::array<std::string_view, 22> kDomesticStealthExceptionHosts = {
    "stun.search.domestic.example",
    "stun.social.domestic.example",
    "stun.mail.domestic.example",
    "stun.video.domestic.example",
    "ip.echo.domestic.example",
    "ipv4.echo.domestic.example",
    "ipv6.echo.domestic.example",
    "myip.echo.domestic.example",
    "redirector.video.domestic.example",
    "search.domestic.example",
    "www.search.domestic.example",
    "mail.domestic.example",
    "social.domestic.example",
    "www.social.domestic.example",
    "messenger.domestic.example",
    "state-services.domestic.example",
    "www.state-services.domestic.example",
    "id.state-services.domestic.example",
    "bank.domestic.example",
    "online.bank.domestic.example",
    "pay.bank.domestic.example",
    "cards.bank.domestic.example",
};

}  // namespace qm::client::runtime::build
