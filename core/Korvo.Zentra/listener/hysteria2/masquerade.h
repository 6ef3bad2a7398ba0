#pragma once
// What answers the HTTP/3 requests of a Hysteria2 inbound that are not a
// valid authentication: a static file server beneath a folder, or a reverse
// proxy to a URL.

#include <string>

#include "common/http/url.h"
#include "transport/quic/http3/http3.h"

namespace zentra::listener::hysteria2 {

/// The handler a masquerade URL names: "file" serves the URL's path,
/// "http"/"https" proxy to the URL; other schemes fail with
/// "unknown masquerade URL scheme: %s", and an unparsable URL with
/// "parse masquerade URL: …". An empty text gives no handler.
Result<transport::quic::http3::AsyncHandler> NewMasquerade(const std::string& url);

/// Regular files beneath `root` only ("..", absolute paths and symbolic
/// links out of the folder are refused); "/" and folders give index.html.
transport::quic::http3::AsyncHandler NewFileServer(std::string root);

/// Each request re-addressed to `target`'s scheme and host, its path after
/// the URL's path and the queries joined, the client's Host kept; a failed
/// exchange answers 502.
transport::quic::http3::AsyncHandler NewReverseProxy(common::http::Url target);

}  // namespace zentra::listener::hysteria2
