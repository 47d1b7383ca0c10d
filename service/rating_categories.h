// The host class "Vendrel.Categories" that the rating script reaches through CreateObject: the
// administrator's category lists, one text file per category in the "categories" folder of
// the product folder ("<Category>.txt", one host or "*.domain" pattern a line).
#pragma once

#include "platform/script/script.h"

constexpr size_t RATING_CATEGORY_FILE_MAX = 4u << 20;  // bytes one list may hold

// The class over productFolder (which must outlive the class and its engines). Members:
// Names() the categories, one a line, sorted; Read(name) the text of that category's list.
void MakeCategoriesClass(const char* productFolder, ScriptClass* out);
