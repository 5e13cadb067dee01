// Query texts into the metadata query's reader, and every text it reads
// matched against items of each attribute type.

#include "host/CoreServices/VHostMetadataQuery.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > VHostMDQuery::kMaxQueryTextLength + 16)
        return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<VHostMDQuery::Comparison> comparisons;
    bool reads = VHostMDParseQuery(text, &comparisons);
    if ((VHostMDQuery::create(text) != nullptr) != reads)
        abort();
    if (!reads)
        return 0;
    if (comparisons.empty() || comparisons.size() > VHostMDQuery::kMaxComparisons)
        abort();
    VHostMDItem item;
    item.attributes[kMDItemFSName] = VHostMDValue::makeText(text);
    item.attributes[kMDItemFSSize] = VHostMDValue::makeInteger(int64_t(size));
    item.attributes[kMDItemContentModificationDate] = VHostMDValue::makeDate(double(size) / 3);
    VHostMDValue kind = VHostMDValue::makeText("Alias");
    kind.texts.push_back("Link");
    item.attributes[kMDItemKind] = kind;
    (void)VHostMDMatches(comparisons, item);
    // A text value matches the literal text it was read from when it has no
    // wildcard.
    for (const VHostMDQuery::Comparison& comparison : comparisons) {
        if (!comparison.isText)
            continue;
        if (comparison.pieces.empty())
            abort();
        if (comparison.op == VHostMDQuery::Comparison::Operator::Equal && comparison.pieces.size() == 1) {
            VHostMDItem literal;
            literal.attributes[comparison.attribute] = VHostMDValue::makeText(comparison.pieces.front());
            if (!VHostMDMatches({ comparison }, literal))
                abort();
        }
    }
    return 0;
}
