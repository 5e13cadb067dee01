#pragma once

#include "foundation/base/VMemory.h"
#include "foundation/base/VObject.h"
#include "foundation/base/VSmartPtr.h"
#include "foundation/containers/VTRawArray.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

// The chained hash tables under the dictionaries and sets.
//
// Every node keeps the hash of its key, computed once when the node is made,
// so a lookup asks the key for its hash once and runs isEqual only on nodes
// whose stored hash matches; the stored key is always the receiver of
// isEqual. A pair lives in the bucket of its hash modulo the bucket count, a
// power of two of at least 8. A table starts with 8 buckets and doubles when
// the count passes 75 percent of the bucket count (the 7th pair of 8 buckets,
// the 13th of 16); a removal never shrinks it. New pairs go to the end of
// their chain, and doubling moves the nodes without allocating.
//
// A null key is never stored and never found.
//
// A map filled at once (a dictionary made from lists, or a copy) may reserve
// its nodes in one block: they are handed out in insertion order, and the
// pairs are released in that order when the map goes, which walks memory in
// the order the keys and values were made rather than in hash order.
//
// Iteration runs over the buckets in ascending index, each chain from head to
// tail, so the order depends on the hashes and on the history of inserts and
// rehashes. Mutating a table while a cursor walks it is not supported.
//
// Not thread-safe: the containers built on it take no lock.

// The object behind a stored key, for its hash and isEqual.
template <class T> inline const VObject* vHashKeyObject(const VSmartPtr<T>& key) { return key.get(); }
inline const VObject* vHashKeyObject(const VObject* key) { return key; }

// The buckets and the walk shared by every table; Node has next and hash.
template <class Node> class VTHashBuckets {
public:
    static constexpr int64_t kInitialBucketCount = 8;
    static constexpr int64_t kLoadFactor = 75;

    VTHashBuckets() { resetBuckets(); }
    VTHashBuckets(const VTHashBuckets&) = delete;
    VTHashBuckets& operator=(const VTHashBuckets&) = delete;

    int64_t count() const { return m_count; }
    uint64_t bucketCount() const { return m_buckets.count(); }
    Node* bucketHead(uint64_t index) const { return m_buckets.items()[index]; }

    // The walk: a cursor starts with node null and bucket -1.
    struct Cursor {
        Node* node = nullptr;
        int64_t bucket = -1;
    };

    // The next node in iteration order, or null at the end (and afterwards).
    Node* step(Cursor& cursor) const
    {
        if (cursor.node && cursor.node->next) {
            cursor.node = cursor.node->next;
            return cursor.node;
        }
        uint64_t buckets = m_buckets.count();
        Node* const* heads = m_buckets.items();
        uint64_t index = uint64_t(cursor.bucket + 1);
        while (index < buckets && !heads[index])
            ++index;
        cursor.bucket = int64_t(index);
        cursor.node = index < buckets ? heads[index] : nullptr;
        return cursor.node;
    }

    // Moves every node into n buckets: old buckets in ascending order, each
    // chain from head to tail, every node pushed onto the front of its new
    // bucket (so a chain that stays together reverses).
    void rehash(uint64_t n)
    {
        Node** heads = static_cast<Node**>(allocateZeroedMemory(size_t(n) * sizeof(Node*)));
        uint64_t mask = n - 1;
        for (uint64_t b = 0; b < m_buckets.count(); ++b) {
            Node* node = m_buckets.items()[b];
            while (node) {
                Node* next = node->next;
                uint64_t index = node->hash & mask;
                node->next = heads[index];
                heads[index] = node;
                node = next;
            }
        }
        m_buckets.setCount(n);
        memcpy(static_cast<void*>(m_buckets.items()), heads, size_t(n) * sizeof(Node*));
        freeMemory(heads);
    }

protected:
    ~VTHashBuckets() = default;

    Node** headOf(uint64_t hash) { return m_buckets.items() + (hash & (m_buckets.count() - 1)); }

    // Doubles when the count has passed the load limit.
    void didInsert()
    {
        ++m_count;
        uint64_t buckets = m_buckets.count();
        if ((buckets * uint64_t(m_loadFactor)) / 100 < uint64_t(m_count))
            rehash(buckets * 2);
    }

    // Unlinks and answers the node at link, lowering the count.
    Node* unlink(Node** link)
    {
        Node* node = *link;
        *link = node->next;
        --m_count;
        return node;
    }

    // Destroys every node with destroyNode and frees the bucket storage's
    // contents (the storage itself goes with the table).
    template <class Destroy> void destroyAll(Destroy destroyNode)
    {
        for (uint64_t b = 0; b < m_buckets.count(); ++b) {
            Node* node = m_buckets.items()[b];
            m_buckets.items()[b] = nullptr;
            while (node) {
                Node* next = node->next;
                destroyNode(node);
                node = next;
            }
        }
        m_count = 0;
    }

    // Back to 8 empty buckets.
    void resetBuckets()
    {
        m_buckets.setCount(0);
        m_loadFactor = kLoadFactor;
        m_buckets.setCount(uint64_t(kInitialBucketCount));
        memset(static_cast<void*>(m_buckets.items()), 0, size_t(kInitialBucketCount) * sizeof(Node*));
        m_count = 0;
    }

    VTRawArray<Node*> m_buckets { VTRawArray<Node*>::kGrowPowerOfTwo };
    int64_t m_count = 0;
    int64_t m_loadFactor = kLoadFactor;
};

template <class K, class V> struct VTDictionaryCons {
    VTDictionaryCons* next;
    uint64_t hash;
    K key;
    V value;
};

// The map of K to V. For the object dictionaries both are VSmartPtr of
// VObject (one reference each); the property-list writer maps plain object
// pointers to indexes.
template <class K, class V> class VTDictionary : public VTHashBuckets<VTDictionaryCons<K, V>> {
    using Base = VTHashBuckets<VTDictionaryCons<K, V>>;

public:
    using Node = VTDictionaryCons<K, V>;
    using Cursor = typename Base::Cursor;

    VTDictionary() = default;
    ~VTDictionary() { destroyNodes(); }

    // The next n inserts take their nodes from one block; only for an empty
    // map that has no block yet, else nothing happens.
    void reserveNodes(uint64_t n)
    {
        if (!n || m_block || this->m_count)
            return;
        m_block = static_cast<Node*>(allocateMemory(size_t(n) * sizeof(Node)));
        m_blockCapacity = n;
        m_blockUsed = 0;
    }

    // Inserts, or replaces the value of the stored key equal to key (the
    // stored key object stays).
    template <class KeyArgument, class ValueArgument> void setObjectForKey(ValueArgument&& value, KeyArgument&& key)
    {
        const VObject* keyObject = vHashKeyObject(key);
        if (!keyObject)
            return;
        uint64_t hash = keyObject->hash();
        Node** link = this->headOf(hash);
        while (Node* node = *link) {
            if (node->hash == hash && vHashKeyObject(node->key)->isEqual(keyObject)) {
                node->value = std::forward<ValueArgument>(value);
                return;
            }
            link = &node->next;
        }
        Node* node;
        if (m_blockUsed < m_blockCapacity) {
            node = m_block + m_blockUsed++;
        } else {
            node = static_cast<Node*>(allocateMemory(sizeof(Node)));
            ++m_looseNodes;
        }
        new (node) Node { nullptr, hash, K(std::forward<KeyArgument>(key)), V(std::forward<ValueArgument>(value)) };
        *link = node;
        this->didInsert();
    }

    // The node of the stored key equal to key, or null.
    Node* find(const VObject* key) const
    {
        if (!key)
            return nullptr;
        uint64_t hash = key->hash();
        Node* node = this->m_buckets.items()[hash & (this->m_buckets.count() - 1)];
        for (; node; node = node->next) {
            if (node->hash == hash && vHashKeyObject(node->key)->isEqual(key))
                return node;
        }
        return nullptr;
    }

    // Copies the value into out and answers true, or leaves out untouched.
    bool lookup(const VObject* key, V& out) const
    {
        if (Node* node = find(key)) {
            out = node->value;
            return true;
        }
        return false;
    }

    void removeObjectForKey(const VObject* key)
    {
        if (!key)
            return;
        uint64_t hash = key->hash();
        Node** link = this->headOf(hash);
        while (Node* node = *link) {
            if (node->hash == hash && vHashKeyObject(node->key)->isEqual(key)) {
                destroyNode(this->unlink(link));
                return;
            }
            link = &node->next;
        }
    }

    void removeAll()
    {
        destroyNodes();
        this->resetBuckets();
    }

private:
    bool inBlock(const Node* node) const { return node >= m_block && node < m_block + m_blockUsed; }

    // A node of the block lets go of its pair and stays until the block goes.
    void destroyNode(Node* node)
    {
        if (inBlock(node)) {
            node->key = K();
            node->value = V();
            return;
        }
        node->~Node();
        freeMemory(node);
        --m_looseNodes;
    }

    void destroyNodes()
    {
        if (m_looseNodes) {
            this->destroyAll([this](Node* node) {
                if (!inBlock(node))
                    destroyNode(node);
            });
        } else {
            // Every node is in the block: the heads are left as they are, for
            // the buckets go with the map or are reset by removeAll.
            this->m_count = 0;
        }
        for (uint64_t i = 0; i < m_blockUsed; ++i)
            m_block[i].~Node();
        freeMemoryIfNotNull(m_block);
        m_block = nullptr;
        m_blockCapacity = 0;
        m_blockUsed = 0;
    }

    Node* m_block = nullptr;
    uint64_t m_blockCapacity = 0;
    uint64_t m_blockUsed = 0;
    // Nodes allocated one by one, beyond the block.
    uint64_t m_looseNodes = 0;
};
