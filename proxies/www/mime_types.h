// The MIME type of a file name: the administrator's "MimeTypes" section
// first, then the built-in table. Any thread; reads the registry on every
// call, so a changed value is seen at once.
#pragma once

#include <string>

// The type of `name` (a file name or a path). A name without "." is
// "text/html" when it is exactly "/", else the "NoExtension" value
// ("text/plain"); an extension the section and the table do not know gets
// the "DefaultMimeType" value ("application/unknown").
std::string GetMimeType(const std::string& name);
