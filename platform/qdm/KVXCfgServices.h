// Conversions of the configuration model's services.
#pragma once

#include "CORBAAny.h"
#include "KVXUnicodeString.h"
#include "QDMResult.h"

class KVXCfgServices {
public:
    // The text's bytes (UTF-8) as an octet sequence.
    static HRESULT UnicodePSToSequence(const KVXUnicodeString& text, SEQUENCE_octet& sequence);
    // The text of an octet sequence made by UnicodePSToSequence.
    static HRESULT SequenceToUnicodePS(const SEQUENCE_octet& sequence, KVXUnicodeString& text);
};
