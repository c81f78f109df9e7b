// NATS subject patterns: '*' one token, '>' one or more at the end.
#pragma once

#include <string>

namespace korvat::publish {

bool SubjectMatches(const std::string& pattern, const std::string& subject);

}  // namespace korvat::publish
