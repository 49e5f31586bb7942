/*
 * Both members are defaulted, so creating or destroying one does nothing.
 */
#include "QRNGlobalObjectCleaner.h"

QRNGlobalObjectCleaner::QRNGlobalObjectCleaner() = default;
QRNGlobalObjectCleaner::~QRNGlobalObjectCleaner() = default;
