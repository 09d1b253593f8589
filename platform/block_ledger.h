/*
 * The blocks that one context of the module holds, each locked while held:
 * one way to take a block, one way to let go of one, and one call that lets
 * go of everything held, on every path out (a fault's included). Handles
 * are the context's own fields; the ledger remembers where they are and
 * sets each to 0 when its block goes.
 */
#ifndef QV3_BLOCK_LEDGER_H
#define QV3_BLOCK_LEDGER_H

#include "qv3kernel.h"

#ifdef __cplusplus

template <int Capacity> class BlockLedger {
  public:
    // Forgets everything without freeing: the start of an operation, whose
    // handles are all 0.
    void Clear() { count_ = 0; }

    // A new locked block (zero-filled unless `flags` say otherwise) in
    // `handle`: its address, or null with nothing held of it.
    void *Take(HGLOBAL &handle, SIZE_T bytes, UINT flags = GMEM_MOVEABLE | GMEM_ZEROINIT) {
        return TakeMade(handle, GlobalAlloc(flags, bytes));
    }

    // The same for a block made elsewhere (a view of a file), or null.
    void *TakeMade(HGLOBAL &handle, HGLOBAL made) {
        handle = made;
        if (handle == nullptr) return nullptr;
        void *address = GlobalLock(handle);
        if (address == nullptr) {
            // A block of 0 bytes has no address; nothing is kept of it.
            GlobalFree(handle);
            handle = nullptr;
            return nullptr;
        }
        Hold(handle);
        return address;
    }

    // A block that is already locked, from now on held here.
    void Hold(HGLOBAL &handle) {
        if (count_ < Capacity) held_[count_++] = &handle;
    }

    // Unlocks and frees one held block.
    void Release(HGLOBAL &handle) {
        Forget(handle);
        DropLockedBlock(handle);
    }

    // Stops holding a block without freeing it: it is unlocked and goes to
    // whoever the handle is given to (the caller's DIB), or, with `unlock`
    // false, stays locked for someone who holds it on.
    HGLOBAL HandOver(HGLOBAL &handle, bool unlock = true) {
        Forget(handle);
        HGLOBAL given = handle;
        if (unlock && given != nullptr) GlobalUnlock(given);
        handle = nullptr;
        return given;
    }

    // Unlocks and frees every held block.
    void ReleaseAll() {
        while (count_ > 0) DropLockedBlock(*held_[--count_]);
    }

    // Unlocks and frees a locked block that no ledger holds.
    static void DropLockedBlock(HGLOBAL &handle) {
        if (handle == nullptr) return;
        GlobalUnlock(handle);
        GlobalFree(handle);
        handle = nullptr;
    }

  private:
    void Forget(HGLOBAL &handle) {
        for (int i = 0; i < count_; ++i) {
            if (held_[i] == &handle) {
                held_[i] = held_[--count_];
                return;
            }
        }
    }
    HGLOBAL *held_[Capacity] = {};
    int count_ = 0;
};

#endif /* __cplusplus */
#endif
