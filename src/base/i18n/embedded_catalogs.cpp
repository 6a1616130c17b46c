#include "base/i18n/i18n_detail.h"

namespace tolm::i18n::detail {

// Generated from po/*.po at build time.
extern const char kCatalogText_ko[];
extern const char kCatalogText_en[];
extern const char kCatalogText_ja[];

const EmbeddedCatalog kEmbeddedCatalogs[kEmbeddedCatalogCount] = {
    {"ko", "한국어", kCatalogText_ko},
    {"en", "English", kCatalogText_en},
    {"ja", "日本語", kCatalogText_ja},
};

}  // namespace tolm::i18n::detail
