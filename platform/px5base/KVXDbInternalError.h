// The error the database layer raises: an outside error of the framework
// that carries the engine's message text (or the layer's own, for what it
// refuses before the engine sees it), recognised by its class.
#pragma once

#include "KVXError.h"

class KVXDbInternalError : public KVXOutsideError {
    KVXDeclareClass
public:
    using KVXOutsideError::KVXOutsideError;
};
