// Text made safe for an XML 1.0 document, whatever bytes it started as: characters that XML
// 1.0 cannot carry (controls other than tab, LF and CR, U+FFFE, U+FFFF) and ill-formed UTF-8
// become U+FFFD; & < > " ' are escaped, and so is CR, which a parser would otherwise turn
// into LF. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace torvik {

// For element content.
std::string xml_text(std::string_view bytes);
// For an attribute value between quotes: tab and LF are escaped too, so that they survive
// attribute-value normalisation.
std::string xml_attribute(std::string_view bytes);

}  // namespace torvik
