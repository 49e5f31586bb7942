// The file-server family's base library, all of it.
#pragma once

#include "Catalogue.h"
#include "QRNError.h"
#include "QRNMemory.h"
#include "QRNMessage.h"
#include "QRNTrace.h"
