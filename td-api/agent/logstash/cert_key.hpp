#pragma once
// Logstash's http output reads RSA client keys only: a client certificate
// bound at enrollment must carry one.

#include <string_view>

namespace td::api::agent::logstash {

// True when the DER certificate parses and its subject key is
// rsaEncryption (RSA-PSS keys are not).
bool certificate_has_rsa_key(std::string_view der);

}  // namespace td::api::agent::logstash
