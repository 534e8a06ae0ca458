// Opens a store through the installed package, writes a product and reads it
// back; exits 0 and prints one line when the round trip holds.
#include <cstdio>
#include <string>

#include "service/db/sqlite/store.hpp"
#include "service/version.hpp"

int main() {
    using namespace harbrook::db::sqlite;
    auto store = open_in_memory();
    if (!store) {
        std::fprintf(stderr, "consumer: opening a store failed: %s\n",
                     to_string(store.error()).c_str());
        return 1;
    }
    const ProductRow product{"PROD-CONSUMER", "Headset", std::nullopt, std::nullopt, 42};
    if (auto saved = store->upsert_product(product); !saved) {
        std::fprintf(stderr, "consumer: upsert failed: %s\n", to_string(saved.error()).c_str());
        return 1;
    }
    auto read = store->read_product_by_id(product.product_id);
    if (!read || !*read || **read != product) {
        std::fprintf(stderr, "consumer: the product did not read back as written\n");
        return 1;
    }
    std::printf("consumer: harbrook %s, SQLite %s: store round trip ok\n",
                std::string(harbrook::kVersion).c_str(),
                std::string(sqlite_library_version()).c_str());
    return 0;
}
