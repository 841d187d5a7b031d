// The market's side of the check of Kestrin.ini against KestrinA.ini before
// Kestrinp starts the school: which keys must agree, and how, is the run
// protocol's (protocol/shared_keys.h); the market supplies its settings and
// the GP engine's parsing of the symbol lists.
#pragma once

#include <string>

#include "market/settings.h"
#include "protocol/shared_keys.h"

namespace kestrin::market {

// The shared keys as the market read them.
protocol::MarketSharedKeys SharedKeysOf(const MarketSettings& market);

// protocol::FindPairDisagreement with the symbol lists parsed as the symbol
// table parses them. Throws ConfigError when a symbol list does not parse.
std::string FindPairDisagreement(const MarketSettings& market,
                                 const protocol::SchoolSharedKeys& school,
                                 const std::string& runDir);

// Reads runDir + "KestrinA.ini" and throws ConfigError with the message of
// FindPairDisagreement when the two files disagree.
void CheckPairSettings(const MarketSettings& market, const std::string& runDir);

}  // namespace kestrin::market
