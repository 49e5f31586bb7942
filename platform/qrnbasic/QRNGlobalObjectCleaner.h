// The product's global object cleaner: a program constructs one at the start
// of main and keeps it for the whole run. It holds nothing on Linux; it is
// kept so that programs keep their start-up order.
#pragma once

class QRNGlobalObjectCleaner {
public:
    QRNGlobalObjectCleaner();
    ~QRNGlobalObjectCleaner();
    QRNGlobalObjectCleaner(const QRNGlobalObjectCleaner&) = delete;
    QRNGlobalObjectCleaner& operator=(const QRNGlobalObjectCleaner&) = delete;
};
