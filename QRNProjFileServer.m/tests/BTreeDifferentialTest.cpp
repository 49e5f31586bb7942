// Differential test of the B-tree against std::map: seeded mixed operations
// (keys of 0-508 bytes, the empty key, prefix families, duplicate inserts,
// replaces that grow and shrink, removes of present and missing keys), with
// the structure checked, the contents compared and prefix walks compared to
// map ranges after every batch, and a checkpoint between batches.
//
// BT_DIFF_OPS (default 100000) and BT_DIFF_SEED set the run.
#include "BTreeTestSupport.h"

#include <cstdlib>
#include <random>

namespace {

using namespace bt_test;

class BTreeDifferential : public TreeFixture {};

struct Gen {
    explicit Gen(uint32_t seed) : rng(seed) {
        for (int i = 0; i < 12; ++i) families.push_back(bytes(int(rng() % 24)));
        families.push_back("");
        families.push_back(std::string(480, 'L'));  // long keys sharing most of their bytes
    }
    std::string bytes(int n) {
        std::string s(size_t(n), '\0');
        for (auto& c : s) c = char(rng() % 4 == 0 ? rng() % 256 : 'a' + rng() % 4);  // few letters: shared prefixes
        return s;
    }
    std::string key() {
        const int r = int(rng() % 100);
        if (r == 0) return "";
        if (r < 3) return bytes(400 + int(rng() % 109));  // up to 508
        const std::string& f = families[rng() % families.size()];
        std::string k = f + bytes(int(rng() % 12));
        if (k.size() > 508) k.resize(508);
        return k;
    }
    std::string data(const std::string& k) {
        const int room = BT_ITEM_MAX - bt_string_size(int(k.size())) - 4 - 3;
        const int r = int(rng() % 100);
        const int n = r < 5 ? room : r < 20 ? int(rng() % 400) : int(rng() % 40);
        return bytes(std::min(n, room));
    }
    std::mt19937 rng;
    std::vector<std::string> families;
};

Model range(const Model& m, const std::string& p) {
    Model r;
    for (auto it = m.lower_bound(p); it != m.end() && it->first.compare(0, p.size(), p) == 0; ++it) r.insert(*it);
    return r;
}

TEST_F(BTreeDifferential, MatchesAStdMap) {
    const char* ops_env = std::getenv("BT_DIFF_OPS");
    const char* seed_env = std::getenv("BT_DIFF_SEED");
    const int total_ops = ops_env ? std::atoi(ops_env) : 100000;
    Gen g(seed_env ? uint32_t(std::strtoul(seed_env, nullptr, 10)) : 20261215u);
    Model model;
    std::vector<std::string> keys;  // the model's keys, for picking present ones
    std::map<std::string, size_t> where;
    auto add_key = [&](const std::string& k) { where[k] = keys.size(), keys.push_back(k); };
    auto drop_key = [&](const std::string& k) {
        const size_t i = where[k];
        where[keys.back()] = i;
        keys[i] = keys.back();
        keys.pop_back();
        where.erase(k);
    };
    const int batch = 5000;
    int counts[6] = {};
    for (int done = 0; done < total_ops;) {
        for (int b = 0; b < batch && done < total_ops; ++b, ++done) {
            const int op = int(g.rng() % 100);
            // Removes grow more frequent as the tree fills, so it also shrinks.
            const bool shrink = keys.size() > 3000 && g.rng() % 2;
            if ((op < 25 || (shrink && op < 60)) && !keys.empty()) {
                const std::string k = keys[g.rng() % keys.size()];
                ASSERT_EQ(del(k), 0) << errors();
                model.erase(k);
                drop_key(k);
                counts[0]++;
            } else if (op < 30) {
                const std::string k = g.key();
                if (model.count(k)) continue;
                ASSERT_EQ(del(k), -1);
                err_clear();
                counts[1]++;
            } else if (op < 45 && !keys.empty()) {
                const std::string& k = keys[g.rng() % keys.size()];
                const std::string d = g.data(k);
                ASSERT_EQ(put(k, d, 1), 0) << errors();
                model[k] = d;
                counts[2]++;
            } else if (op < 50 && !keys.empty()) {
                const std::string& k = keys[g.rng() % keys.size()];
                ASSERT_EQ(put(k, "dup"), -1);
                err_clear();
                counts[3]++;
            } else if (op < 60 && !keys.empty()) {
                const std::string& k = keys[g.rng() % keys.size()];
                ASSERT_EQ(get(k), model[k]);
                counts[4]++;
            } else {
                const std::string k = g.key();
                const std::string d = g.data(k);
                const bool had = model.count(k) != 0;
                ASSERT_EQ(put(k, d, had ? 1 : 0), 0) << errors();
                if (!had) add_key(k);
                model[k] = d;
                counts[5]++;
            }
        }
        ASSERT_EQ(check(), "") << "after " << done << " operations";
        ASSERT_EQ(contents(tree), model) << "after " << done << " operations";
        for (int i = 0; i < 4; ++i) {
            std::string p = i == 0 && !keys.empty() ? keys[g.rng() % keys.size()] : g.key();
            p.resize(std::min(p.size(), size_t(g.rng() % 30)));
            ASSERT_EQ(contents(tree, p), range(model, p)) << "prefix of " << p.size() << " bytes";
        }
        ASSERT_EQ(checkpoint(), 0) << errors();
    }
    // Every kind of operation was exercised.
    for (int c : counts) EXPECT_GT(c, 0);
    // And the tree empties back to one empty leaf, every other page free
    // again (the checker compares the bitmap with the reachable pages).
    for (const auto& k : keys) ASSERT_EQ(del(k), 0) << errors();
    EXPECT_EQ(contents(tree).size(), 0u);
    EXPECT_EQ(check(), "");
}

}  // namespace
