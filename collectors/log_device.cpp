// Per-device queues ordered by time.
#include "collectors/log_device.h"

void insert_entry(LogDevice* device, QueuedEntry* entry) {
    entry->prev = entry->next = nullptr;
    if (device->queue == nullptr) {
        device->queue = device->tail = entry;
        return;
    }
    // Example: with queued times 1, 3 and 5 and a new entry of time 2, the walk passes 5 and 3 and
    // stops at 1, linking the entry between 1 and 3.
    for (QueuedEntry* e = device->tail; e != nullptr; e = e->prev) {
        if (compare_entry_time(entry->entry, e->entry) < 0) continue;
        entry->prev = e;
        entry->next = e->next;
        if (e->next != nullptr) {
            e->next->prev = entry;
        } else {
            device->tail = entry;
        }
        e->next = entry;
        return;
    }
    // Older than everything queued.
    entry->next = device->queue;
    // The queue is never empty here, since the empty case returned above, so the old head always
    // exists to take the back link.
    device->queue->prev = entry;
    device->queue = entry;
}
