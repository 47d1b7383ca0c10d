// The grammars behind the validators, for the exports and the mail test.
#pragma once

#include <string>
#include <vector>

// Length of the e-mail address at the start of text (local part, "@", domain), 0 when none.
size_t EmailAddressLength(const char* text);
// The addresses of a list (the list grammar of IsValidEmailAddressList); false when the list
// is not valid or an address is longer than maxLength.
bool SplitEmailAddressList(const char* text, size_t maxLength, std::vector<std::string>* out);
