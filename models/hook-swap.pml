/*
 * The hook swap: SetHook waits for a call in progress, and no wake-up is lost
 * across a swap.
 *
 * Stands for (scripts/check-models checks that each function named is still
 * there)
 *   velmora/pool/internal/OwnerWakeUp.cpp TOwnerWakeUp::SetHook, TOwnerWakeUp::FireHook
 *   velmora/pool/internal/OwnerWakeUp.h   Arrived, DrainStarting
 *   velmora/pool/Velmora2.cpp             TVelmora2::SetWakeUpCallback, TVelmora2::Drain
 *   velmora/qtevents/PoolEvents.cpp       TPoolEvents::~TPoolEvents (unsets the hook, then
 *                                         lets go of what the old one used)
 *
 * Abstractions
 *   - Hooks are numbers 1..HOOKS; the owner sets 1 before the workers start
 *     and swaps to the next one HOOKS-1 times, each time draining once
 *     afterwards, as SetHook's comment asks. "Freed" is a ghost flag per
 *     hook; a call of hook h posts a drain request to h's owner, and
 *     requests to a hook that was swapped out are dropped with it.
 *   - SetHook's yield loop is an await on FCalls reaching zero.
 *   - The owner's queue is a count; adds and takes are atomic steps.
 *   - Sequential consistency (Arrived's relaxed load of FHook: see
 *     docs/design.md, "Memory order").
 *   - Bounded: NW workers of ITEMS objects each.
 *
 * Checked
 *   - Safety: no hook is called once it was freed, none is running when it
 *     is freed; once no process can move, the queue is empty and every
 *     object was taken once (the swap loses no wake-up).
 *   - Liveness (weak fairness): every object is eventually taken (and so
 *     every SetHook returns).
 *
 * Broken variants (spin -DBROKEN_...), each must be rejected:
 *   BROKEN_LOAD_BEFORE_COUNT the worker loads the hook before it counts
 *                            itself in FCalls
 *   BROKEN_NO_WAIT           SetHook frees the old hook without waiting
 */

#ifndef NW
#define NW 2
#endif
#ifndef ITEMS
#define ITEMS 2
#endif
#ifndef HOOKS
#define HOOKS 2
#endif
#define TOTAL (NW * ITEMS)

byte q = 0;
byte taken = 0;
byte workersDone = 0;

byte hook = 1;            /* FHook: 0 for none */
byte calls = 0;           /* FCalls */
bool pending = false;     /* FPending */
bool freed[HOOKS + 1];    /* ghost: the hook was deleted */
byte running[HOOKS + 1];  /* ghost: calls of the hook in progress */
byte requests[HOOKS + 1]; /* drain requests posted by each hook */

proctype Worker() {
    byte i = 0;
    byte h;
    bool won;
    do
    :: i < ITEMS ->
        q++;                                /* queued, under the queue's lock */
        if                                  /* Arrived(): FHook, relaxed */
        :: hook != 0 ->
            /* FireHook */
            won = false;
            if
            :: pending -> skip
            :: else ->
                atomic {
                    if
                    :: !pending -> pending = true; won = true
                    :: else -> skip
                    fi
                }
            fi;
            if
            :: won ->
#ifdef BROKEN_LOAD_BEFORE_COUNT
                h = hook;
                calls++;
#else
                calls++;                    /* counted before the hook is loaded */
                h = hook;
#endif
                if
                :: h != 0 ->
                    assert(!freed[h]);
                    running[h]++;
                    requests[h]++;          /* the call: post a drain request */
                    assert(!freed[h]);
                    running[h]--
                :: else -> skip
                fi;
                calls--
            :: else -> skip
            fi
        :: else -> skip
        fi;
        i++
    :: else -> break
    od;
    workersDone++
}

inline Drain() {
    if
    :: pending -> pending = false
    :: else -> skip
    fi;
    do
    :: atomic { q > 0 -> q--; taken++ }
    :: atomic { q == 0 -> break }
    od
}

proctype Owner() {
    byte current = 1;
    byte old;
end_serve:
    do
    :: requests[current] > 0 -> requests[current]--; Drain()
    :: current < HOOKS ->
        /* SetHook(current + 1) */
        atomic { old = hook; hook = current + 1 };   /* FHook.exchange */
        current++;
#ifndef BROKEN_NO_WAIT
        calls == 0;                                  /* the yield loop */
#endif
        freed[old] = true;                           /* delete Old */
        assert(running[old] == 0);
        pending = false;
        Drain()                                      /* the drain after setting */
    od
}

init {
    byte i;
    atomic {
        for (i : 1 .. NW) { run Worker() }
        run Owner()
    }
    timeout -> assert(workersDone == NW && q == 0 && taken == TOTAL && hook == HOOKS)
}

ltl live { <> (taken == TOTAL && hook == HOOKS) }
