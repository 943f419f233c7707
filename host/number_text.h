// Numbers as a person types them on the command line and as modules write
// them in their default and range texts. Depends on nothing but the standard
// library, so that the host can read its modules' defaults by the same rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace modhost {

// The text without the blanks (spaces, tabs) around it.
std::string Trimmed(const std::string &text);

// A number written as the host displays it: decimal, optional sign, fraction
// and exponent; surrounding blanks allowed. Null for anything else (empty,
// trailing characters, hexadecimal, "nan", "inf") and for a number too large
// to be finite.
std::optional<double> ParseDisplayedNumber(const std::string &text);

// A whole decimal number, optional sign, surrounding blanks allowed; null when
// it is not one or does not fit 64 bits.
std::optional<int64_t> ParseWholeNumber(const std::string &text);

// The sample a control plug carries for a displayed number: one tenth of it,
// rounded once to a 32-bit float. Null when the text is no displayed number or
// the sample would not be finite.
std::optional<float> DisplayedToSample(const std::string &text);

} // namespace modhost
