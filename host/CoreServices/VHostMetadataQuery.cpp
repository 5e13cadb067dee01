/*
 * Reads a query text into a list of comparisons, tests files against it on a walker thread and
 * passes the matches to the query's own thread in batches. The scopes, the limit and the delivery
 * function have to be set before execute, which copies them for the walker. The walker holds the
 * query only weakly and shares just the atomic stop flag with it. Results are added by the
 * delivered work, under the mutex that also guards the gathering state, and notifications are
 * posted after that mutex is released.
 */
#include "host/CoreServices/VHostMetadataQuery.h"

#include "host/CoreFoundation/VHostLocalNotificationCenter.h"
#include "host/CoreServices/VHostMetadataQueryPrivate.h"
#include "host/Foundation/VHostMainThread.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>

// Each of these makers sets the type and the one field that goes with it; the other fields keep
// their defaults, so a reader has to check the type first.
VHostMDValue VHostMDValue::makeText(std::string text)
{
    VHostMDValue value;
    value.type = Type::Text;
    value.texts.push_back(std::move(text));
    return value;
}

VHostMDValue VHostMDValue::makeInteger(int64_t integer)
{
    VHostMDValue value;
    value.type = Type::Integer;
    value.integer = integer;
    return value;
}

VHostMDValue VHostMDValue::makeDate(double seconds)
{
    VHostMDValue value;
    value.type = Type::Date;
    value.date = seconds;
    return value;
}

// The pointer leads into the item's own map, so it is good only as long as the item is.
const VHostMDValue* VHostMDItem::attribute(const std::string& name) const
{
    auto found = attributes.find(name);
    return found == attributes.end() ? nullptr : &found->second;
}

// Gives only the first of several texts, and leaves the output untouched when it answers false.
bool VHostMDItem::textAttribute(const std::string& name, std::string* text) const
{
    const VHostMDValue* value = attribute(name);
    if (!value || value->type != VHostMDValue::Type::Text || value->texts.empty())
        return false;
    *text = value->texts.front();
    return true;
}

bool VHostMDItem::integerAttribute(const std::string& name, int64_t* integer) const
{
    const VHostMDValue* value = attribute(name);
    if (!value || value->type != VHostMDValue::Type::Integer)
        return false;
    *integer = value->integer;
    return true;
}

namespace {

using Comparison = VHostMDQuery::Comparison;

// A reader that moves one position forward through the text and never back past a token it has
// taken. It keeps a reference, so the text must outlive it.
class QueryReader {
public:
    explicit QueryReader(const std::string& text) : m_text(text) { }

    // Expects a comparison, then either the end or "&&" and another comparison, so an empty text
    // and a trailing "&&" both fail. After a failure the list may still hold the comparisons read
    // so far.
    bool read(std::vector<Comparison>* comparisons)
    {
        comparisons->clear();
        for (;;) {
            // Checked before the next comparison is read: a text with exactly the maximum passes,
            // and one more "&&" after it is refused.
            if (comparisons->size() == VHostMDQuery::kMaxComparisons)
                return false;
            Comparison comparison;
            if (!readComparison(&comparison))
                return false;
            comparisons->push_back(std::move(comparison));
            skipSpace();
            if (atEnd())
                return true;
            if (!take("&&"))
                return false;
        }
    }

private:
    bool atEnd() const { return m_at >= m_text.size(); }
    void skipSpace()
    {
        while (!atEnd() && (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\n' || m_text[m_at] == '\r'))
            ++m_at;
    }
    bool take(const char* token)
    {
        size_t length = std::char_traits<char>::length(token);
        // compare shortens the range at the end of the text, so a token cut off there is unequal
        // and nothing is read past the end.
        if (m_text.compare(m_at, length, token) != 0)
            return false;
        m_at += length;
        return true;
    }
    static bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
    static bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

    bool readComparison(Comparison* comparison)
    {
        skipSpace();
        if (atEnd() || !isNameStart(m_text[m_at]))
            return false;
        size_t start = m_at;
        while (!atEnd() && isNameChar(m_text[m_at]))
            ++m_at;
        comparison->attribute = m_text.substr(start, m_at - start);
        skipSpace();
        // There is no "<=" or ">=": for "a <= 5" the "<" is taken and the "=" left over cannot
        // start a value, so the text is refused.
        if (take("=="))
            comparison->op = Comparison::Operator::Equal;
        else if (take("<"))
            comparison->op = Comparison::Operator::Less;
        else if (take(">"))
            comparison->op = Comparison::Operator::Greater;
        else
            return false;
        skipSpace();
        if (atEnd())
            return false;
        char c = m_text[m_at];
        if (c == '"' || c == '\'')
            return readText(comparison, c);
        return readNumber(comparison);
    }

    // Splits the text at each unescaped "*". There is always at least one piece: "*.txt" gives an
    // empty piece and ".txt", while "\*" puts a plain star into the current piece. The other kind
    // of quote is an ordinary character, and a missing end quote fails.
    bool readText(Comparison* comparison, char quote)
    {
        ++m_at;
        comparison->isText = true;
        comparison->pieces.assign(1, std::string());
        for (;;) {
            if (atEnd())
                return false;
            char c = m_text[m_at++];
            if (c == quote)
                return true;
            if (c == '\\') {
                if (atEnd())
                    return false;
                comparison->pieces.back().push_back(m_text[m_at++]);
            } else if (c == '*') {
                comparison->pieces.emplace_back();
            } else {
                comparison->pieces.back().push_back(c);
            }
        }
    }

    // Gathers every character that could belong to a number and leaves the syntax to strtod, which
    // must use all of them: "1-2" is gathered whole, then refused because strtod stops at the
    // second sign.
    bool readNumber(Comparison* comparison)
    {
        size_t start = m_at;
        bool integral = true;
        while (!atEnd()) {
            char c = m_text[m_at];
            if (c == '.' || c == 'e' || c == 'E')
                integral = false;
            else if (!((c >= '0' && c <= '9') || c == '-' || c == '+'))
                break;
            ++m_at;
        }
        std::string number = m_text.substr(start, m_at - start);
        // Needed because strtod leaves its end pointer on the terminator for an empty string,
        // which would otherwise pass as 0.
        if (number.empty())
            return false;
        char* end = nullptr;
        errno = 0;
        double real = strtod(number.c_str(), &end);
        // A number too large for a double, such as 1e999, becomes infinite and is refused.
        if (*end != '\0' || !std::isfinite(real))
            return false;
        // Set for integers too, since dates are compared with this field.
        comparison->number = real;
        if (integral) {
            errno = 0;
            long long integer = strtoll(number.c_str(), &end, 10);
            // An integer outside the 64-bit range is not an error: it stays a real number, and
            // integer attributes are then compared with it as doubles.
            if (*end == '\0' && errno == 0) {
                comparison->isInteger = true;
                comparison->integer = integer;
            }
        }
        return true;
    }

    const std::string& m_text;
    size_t m_at = 0;
};

// The first piece must start the text and the last must end it; those between must follow in order
// without overlap. For "a*b*c" and "axbyc", at is 1 and limit is 4; "b" is found at 2 and ends at
// 3, so the text matches.
bool globMatches(const std::vector<std::string>& pieces, const std::string& text)
{
    if (pieces.size() == 1)
        return pieces.front() == text;
    const std::string& first = pieces.front();
    const std::string& last = pieces.back();
    // Keeps the two ends from sharing characters: "ab*ba" must not match "aba", which has 3
    // characters where 4 are needed.
    if (text.size() < first.size() + last.size())
        return false;
    if (text.compare(0, first.size(), first) != 0)
        return false;
    if (text.compare(text.size() - last.size(), last.size(), last) != 0)
        return false;
    size_t at = first.size();
    size_t limit = text.size() - last.size();
    for (size_t index = 1; index + 1 < pieces.size(); ++index) {
        const std::string& piece = pieces[index];
        // Two stars in a row leave an empty piece, which asks for nothing.
        if (piece.empty())
            continue;
        // Taking the earliest place leaves the most room for later pieces, so no other place has
        // to be tried.
        size_t found = text.find(piece, at);
        if (found == std::string::npos || found + piece.size() > limit)
            return false;
        at = found + piece.size();
    }
    return true;
}

template <class T>
bool compareOrdered(Comparison::Operator op, const T& left, const T& right)
{
    switch (op) {
    case Comparison::Operator::Equal:
        return left == right;
    case Comparison::Operator::Less:
        return left < right;
    case Comparison::Operator::Greater:
        return left > right;
    }
    return false;
}

// A missing attribute or one of the wrong type does not match, whatever the operator.
bool comparisonMatches(const Comparison& comparison, const VHostMDItem& item)
{
    const VHostMDValue* value = item.attribute(comparison.attribute);
    if (!value)
        return false;
    if (comparison.isText) {
        if (value->type != VHostMDValue::Type::Text)
            return false;
        for (const std::string& text : value->texts) {
            // Wildcards have a meaning only for equality. With "<" or ">" a text that was split
            // into pieces never matches; a plain one is compared by character codes, without
            // regard to language.
            if (comparison.op == Comparison::Operator::Equal) {
                if (globMatches(comparison.pieces, text))
                    return true;
            } else if (comparison.pieces.size() == 1 && compareOrdered(comparison.op, text, comparison.pieces.front())) {
                return true;
            }
        }
        return false;
    }
    if (value->type == VHostMDValue::Type::Integer) {
        // Two integers are compared as integers, because doubles can no longer tell neighbouring
        // values apart above 2^53.
        if (comparison.isInteger)
            return compareOrdered(comparison.op, value->integer, comparison.integer);
        return compareOrdered(comparison.op, double(value->integer), comparison.number);
    }
    if (value->type == VHostMDValue::Type::Date)
        return compareOrdered(comparison.op, value->date, comparison.number);
    return false;
}

}

bool VHostMDParseQuery(const std::string& text, std::vector<Comparison>* comparisons)
{
    if (text.size() > VHostMDQuery::kMaxQueryTextLength)
        return false;
    return QueryReader(text).read(comparisons);
}

// An empty list would match every item, but a text that was read successfully gives at least one
// comparison.
bool VHostMDMatches(const std::vector<Comparison>& comparisons, const VHostMDItem& item)
{
    for (const Comparison& comparison : comparisons) {
        if (!comparisonMatches(comparison, item))
            return false;
    }
    return true;
}

std::shared_ptr<VHostMDQuery> VHostMDQuery::create(const std::string& queryText)
{
    std::vector<Comparison> comparisons;
    if (!VHostMDParseQuery(queryText, &comparisons))
        return nullptr;
    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<VHostMDQuery> query(new VHostMDQuery);
    query->m_comparisons = std::move(comparisons);
    // Weak, so the query does not keep itself alive; execute hands this reference to the walker.
    query->m_self = query;
    query->m_delivery = [](std::function<void()> work) { VHostMainThread::perform(std::move(work)); };
    return query;
}

VHostMDQuery::~VHostMDQuery()
{
    // The flag goes up before the join so that the walk can end early. The join is required, since
    // destroying a thread object that is still joinable ends the program.
    m_stopFlag->store(true);
    if (m_walker.joinable())
        m_walker.join();
}

// An empty list counts as a choice too: the walk then gets no scopes instead of the default
// volumes.
void VHostMDQuery::setSearchScopes(std::vector<std::string> macPaths)
{
    m_scopes = std::move(macPaths);
    m_hasScopes = true;
}

void VHostMDQuery::setMaxCount(size_t maxCount)
{
    m_maxCount = maxCount;
}

void VHostMDQuery::setDelivery(Delivery delivery)
{
    m_delivery = std::move(delivery);
}

bool VHostMDQuery::execute()
{
    std::vector<VHostMDScope> scopes;
    if (m_hasScopes) {
        for (const std::string& path : m_scopes)
            scopes.push_back(VHostMDScope { path, {} });
    } else {
        scopes = VHostMDDefaultScopes();
    }
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        // Never cleared again, so a query runs once, even after it has finished or been stopped.
        if (m_executed)
            return false;
        m_executed = true;
        m_gathering = true;
    }
    std::weak_ptr<VHostMDQuery> weakQuery = m_self;
    std::vector<Comparison> comparisons = m_comparisons;
    size_t maxCount = m_maxCount;
    Delivery delivery = m_delivery;
    std::shared_ptr<std::atomic<bool>> stopFlag = m_stopFlag;
    // Everything is captured by copy, so the walker touches no member of the query. A strong
    // reference here would keep a dropped query alive until the walk ended.
    m_walker = std::thread([weakQuery, comparisons, maxCount, delivery, stopFlag, scopes] {
        hostSetCurrentThreadName("VHostMDQuery");
        std::vector<VHostMDItemRef> batch;
        size_t found = 0;
        auto lastFlush = std::chrono::steady_clock::now();
        auto flush = [&] {
            if (batch.empty())
                return;
            // The query is locked only inside the queued work. If that work ran at once on the
            // walker, the last reference could be dropped there and the destructor would join its
            // own thread.
            delivery([weakQuery, items = std::move(batch)]() mutable {
                if (std::shared_ptr<VHostMDQuery> query = weakQuery.lock())
                    query->deliverBatch(std::move(items));
            });
            // A vector that was moved from has no promised content, so it is emptied before it is
            // used again.
            batch.clear();
            lastFlush = std::chrono::steady_clock::now();
        };
        VHostMDWalk(scopes, *stopFlag, [&](const VHostMDItemRef& item) {
            if (VHostMDMatches(comparisons, *item)) {
                batch.push_back(item);
                ++found;
            }
            // Flushes on a full batch or after 200 ms. The time is looked at for each item the
            // walk reports, matching or not, so a few early matches need not wait for 64.
            if (batch.size() >= kBatchSize
                || (!batch.empty() && std::chrono::steady_clock::now() - lastFlush > std::chrono::milliseconds(200)))
                flush();
            // False ends the walk: with a limit of 3, the third match makes found 3 and is still
            // in the batch for the last flush.
            return maxCount == 0 || found < maxCount;
        });
        // Queues the remaining matches before the finish, so that a queue that keeps its order
        // delivers them first.
        flush();
        if (stopFlag->load())
            return;
        delivery([weakQuery] {
            if (std::shared_ptr<VHostMDQuery> query = weakQuery.lock())
                query->deliverFinish();
        });
    });
    return true;
}

void VHostMDQuery::deliverBatch(std::vector<VHostMDItemRef> items)
{
    // Work queued before stop may run after it, so the flag is checked again here.
    if (m_stopFlag->load())
        return;
    VHostMDQueryUpdate update;
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        for (VHostMDItemRef& item : items) {
            if (m_maxCount && m_results.size() >= m_maxCount)
                break;
            // The results take a copy of the reference first; only then is it moved into the
            // update.
            m_results.push_back(item);
            update.addedItems.push_back(std::move(item));
        }
    }
    // Posted outside the lock, because an observer may call resultCount or resultAtIndex, which
    // take the same mutex. The update is a local variable, so an observer must copy what it wants
    // to keep.
    if (!update.addedItems.empty())
        VHostLocalNotificationCenter::localCenter().postNotification(kMDQueryProgressNotification, this, &update);
}

void VHostMDQuery::deliverFinish()
{
    if (m_stopFlag->load())
        return;
    {
        // Cleared before the notification, so an observer that asks isGathering gets false.
        std::lock_guard<std::mutex> locker(m_mutex);
        m_gathering = false;
    }
    VHostLocalNotificationCenter::localCenter().postNotification(kMDQueryDidFinishNotification, this, nullptr);
}

// Does not wait for the walker, which is joined in the destructor. Results already added stay
// readable.
void VHostMDQuery::stop()
{
    m_stopFlag->store(true);
    std::lock_guard<std::mutex> locker(m_mutex);
    m_gathering = false;
}

bool VHostMDQuery::isGathering() const
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_gathering;
}

bool VHostMDQuery::isStopped() const
{
    return m_stopFlag->load();
}

size_t VHostMDQuery::resultCount() const
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_results.size();
}

// Gives null past the end. Results are only ever appended, so an index keeps its item while the
// walk goes on, and the returned reference keeps that item alive after the query is gone.
VHostMDItemRef VHostMDQuery::resultAtIndex(size_t index) const
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return index < m_results.size() ? m_results[index] : nullptr;
}
