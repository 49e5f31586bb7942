// qrnadminsiteapi: the product's site database and profile set-up. These are
// not ours to build; this is a stand-in that records what it was handed and
// gives a result that tests choose:
//
//   QRNADMINSITEAPI_DUMP   file each call appends one line to (unset: none)
//   QRNADMINSITEAPI_EXIT   the result of every call (default 0)
//
// A record line is the call's name and its arguments as NAME=<value>, the
// password written as "****".
#pragma once

#include <string>

class QRNAdminDB {
public:
    static int GenerateSQL(const std::string& database, const std::string& user, const std::string& type,
                           const std::string& installDir, const std::string& targetDir, const std::string& size);
};

class QRNAdminDbUserAndPassword {
public:
    static int Init(const std::string& installDir, const std::string& user, const std::string& password);
};

class QRNAdminProfile {
public:
    static int InitProfile(const std::string& profileType, const std::string& installDir,
                           const std::string& targetDir);
};
