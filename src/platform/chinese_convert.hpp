#pragma once
// Traditional to simplified Chinese, character by character, from the OpenCC conversion
// tables ("t2s.json"). The tables are read once, on first use, into a direct table of the
// ideographs, so a lookup costs one array read.

namespace orvinex::platform {

// The simplified form of a traditional ideograph, or the code point itself (every other
// character, a simplified one, or when the OpenCC tables cannot be read).
char32_t simplifiedChar(char32_t cp);

// Whether the OpenCC tables were read (false: simplifiedChar changes nothing).
bool simplifiedTablesLoaded();

}  // namespace orvinex::platform
