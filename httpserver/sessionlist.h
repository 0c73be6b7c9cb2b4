#pragma once

namespace ZemHttpServer {

// Where a session stands in one of its manage's lists.
template <typename T>
struct ListLinks
{
    T *previous = nullptr;
    T *next = nullptr;
    bool linked = false;
};

// A list threaded through its entries (each entry's `Links` member), in the order they were
// added: adding, removing and taking the first cost no allocation and no lookup, once per
// connection on the server thread. Not thread-safe; does not own its entries.
template <typename T, ListLinks<T> T::*Links>
class IntrusiveList
{
public:
    IntrusiveList() = default;
    IntrusiveList(const IntrusiveList &) = delete;
    IntrusiveList &operator=(const IntrusiveList &) = delete;

    int size() const { return size_; }
    bool isEmpty() const { return size_ == 0; }
    T *first() const { return first_; }
    static T *next(const T *entry) { return (entry->*Links).next; }

    void append(T *entry)
    {
        ListLinks<T> &links = entry->*Links;
        if (links.linked)
            return;
        links.previous = last_;
        links.next = nullptr;
        links.linked = true;
        if (last_)
            (last_->*Links).next = entry;
        else
            first_ = entry;
        last_ = entry;
        ++size_;
    }

    // Does nothing for an entry not in the list.
    void remove(T *entry)
    {
        ListLinks<T> &links = entry->*Links;
        if (!links.linked)
            return;
        if (links.previous)
            (links.previous->*Links).next = links.next;
        else
            first_ = links.next;
        if (links.next)
            (links.next->*Links).previous = links.previous;
        else
            last_ = links.previous;
        links = ListLinks<T>();
        --size_;
    }

private:
    T *first_ = nullptr;
    T *last_ = nullptr;
    int size_ = 0;
};

} // namespace ZemHttpServer
