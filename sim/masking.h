// Masking of secrets in what the simulator records, writes and logs.
//
// A key is secret when its name contains, in any case, "password",
// "passphrase", "secret" or "key". "key" also covers "private_key" and
// "ssh_public_key": a public key is no secret, but it sits next to the
// private one in the same tables and costs nothing to hide.
// In every other value the user-info part of each URL ("user:pw@" in
// ftp://user:pw@host/) is replaced by the mask.
#pragma once

#include <glib.h>

#include <string>
#include <string_view>

namespace qv::sim {

bool is_secret_key(std::string_view key);

// text with the user-info of every URL in it replaced by kMask.
std::string mask_url_userinfo(std::string_view text);

// The value as it may be shown: kMask for a secret key, else the value with
// its URLs masked.
std::string mask_value(std::string_view key, std::string_view value);

// A copy of value (any type) with every {ss} entry masked by its key and
// every other string masked as a URL. Returns a new, non-floating reference.
GVariant *mask_variant(GVariant *value);

} // namespace qv::sim
