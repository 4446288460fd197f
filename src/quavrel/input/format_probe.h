// Recognition of the formats the programs do not read themselves, and of text.
#pragma once

#include <string>

#include "input/byte_stream.h"

namespace quavrel::app {

// The kind of a file that is neither WAV nor AIFF but opens with the
// signature of another audio or container format, or is text ("an Ogg
// file", ...); empty for anything else, which is taken as headerless PCM.
// Reads from the start of `in` and leaves its position undefined.
std::string foreign_format(ByteStream& in);

}  // namespace quavrel::app
