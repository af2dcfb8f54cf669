/*
 * Cancelling a work group while its items run and report.
 *
 * Stands for (scripts/check-models checks that each function named is still
 * there; what each does here is said where the model plays it)
 *   velmora/pool/internal/GroupState.cpp  TGroupState::AddItem, TGroupState::Cancel,
 *                                         TGroupState::CancelWork, TGroupState::EntrySettled,
 *                                         TGroupState::LatchFinished
 *   velmora/pool/internal/WorkScope.h     StopRequested, RequestStop, FollowUpQueued
 *   velmora/pool/internal/OwnerCount.h    HandOver, TakeOver
 *   velmora/pool/internal/WorkCount.h     Added, Withdrawn, MarkerCounted, ReportsLost, Left
 *   velmora/pool/internal/LostReports.h   Lost, TakeAll
 *   velmora/pool/Velmora2.cpp             TVelmora2::RemoveQueued, TVelmora2::TakeReport,
 *                                         TVelmora2::TakeReportPart, TVelmora2::Settle,
 *                                         TVelmora2::TakeOverLostReports, TVelmora2::DrainResults
 *   velmora/pool/VelmoraThread.cpp        TVelmoraThread::RunPass, TVelmoraThread::QueueFollowUp,
 *                                         TVelmoraThread::EnqueueFollowUp, TVelmoraThread::Cancelled,
 *                                         TVelmoraThread::Report, TVelmoraThread::CountLostReport
 *
 * A worker's pass is RunPass (an entry of a stopped scope is left unrun),
 * the callback's follow-up work (QueueFollowUp, counted before it is queued
 * in EnqueueFollowUp, refused once Cancelled()), Report and CountLostReport.
 * The owner adds (AddItem), cancels (Cancel: the flag raised by CancelWork,
 * then RemoveQueued), and drains (DrainResults: TakeOverLostReports, then
 * TakeReport and Settle, then TakeReportPart for the parts, dropped once
 * the group is cancelled); EntrySettled counts and latches finished.
 *
 * Abstractions
 *   - One group; every item in the model is the group's. The work queue is a
 *     count (a take and RemoveIf are each one atomic step, as the queue's
 *     lock makes them); the result queue is a channel of reports, each a
 *     report and whether one part (a result or an error) follows it.
 *   - Progress reporting is on (each report stands for a marker) and
 *     AutoFreeResults is on (a cancelled item's result is dropped by its
 *     worker). Messages of grouped items, Clear, CancelAll, Withdraw and
 *     the pool's destructor are left out.
 *   - Every owner step (an add, a cancel, one report or part taken by a
 *     drain, the lost reports taken over) is one atomic step: only the
 *     owner's thread touches the owner's counts.
 *   - A worker callback may queue one follow-up item (FOLLOWUPS in all) and
 *     may throw; a report may be lost for want of memory (LOSSES in all).
 *   - Sequential consistency: the relaxed stop flag, the relaxed
 *     first loads of the hand-over counts and TLostReports'
 *     release/acquire are plain reads and writes here (docs/design.md,
 *     "Memory order", says why the code's orders are enough).
 *   - Bounded: N items added by the owner, NW workers.
 *
 * Checked
 *   - The cancel flag goes up before the removal: an item taken after the
 *     cancel began is never run.
 *   - Nothing of a cancelled group is handed out: a part behind a report is
 *     handed out only while the group is not cancelled.
 *   - Counts: every item settles exactly once (never more settlements than
 *     items out); the group latches finished only when nothing of it is
 *     out; WorkLeft() never reads zero while an item is out.
 *   - Quiet (no process can move): the work queue, the result queue and the
 *     lost-report stack are empty, every item settled once, the group is
 *     finished (when it had work or was cancelled) and WorkLeft() is zero.
 *   - Liveness (weak fairness): eventually nothing of the group is out.
 *
 * A case this model found: CountLostReport once raised the lost-report
 * count before it pushed the entry, so a result drain that came between
 * took the count over (WorkLeft() reached zero, WaitUntilFinished could
 * return) and found the list still empty, leaving the item out in its group
 * until the next result drain. The code now pushes first, so the drain that
 * takes the count over also finds the entry; BROKEN_LOST_COUNTED_FIRST
 * keeps the old order, which the checker rejects.
 *
 * Broken variants (spin -DBROKEN_...), each must be rejected:
 *   BROKEN_REMOVE_FIRST          the cancel removes the queued items before
 *                                it raises the flag
 *   BROKEN_FOLLOWUP_COUNTED_LATE a follow-up item is counted after it is
 *                                queued
 *   BROKEN_LOST_COUNTED_FIRST    a lost report is counted before its
 *                                entry is pushed
 */

#ifndef NW
#define NW 2
#endif
#ifndef N
#define N 2
#endif
#ifndef FOLLOWUPS
#define FOLLOWUPS 1
#endif
#ifndef LOSSES
#define LOSSES 1
#endif

#define DONE 0
#define FAILED 1
#define CANCELLED 2

/* Shared with the workers */
byte wq = 0;                    /* the group's items in the work queue */
chan rq = [8] of { byte, bool };/* reports: outcome, a part follows */
bool cancelFlag = false;        /* TWorkScope::FStop, as the workers read it */
byte grpFollowUps = 0;          /* the scope's TOwnerCount hand-over */
byte poolFollowUps = 0;         /* TWorkCount's TOwnerCount hand-over */
byte reportsLost = 0;           /* TLostReports: the count */
byte lostStack = 0;             /* TLostReports: the entries pushed */
byte followUpsLeft = FOLLOWUPS; /* the bound on follow-up work */
byte lossesLeft = LOSSES;       /* the bound on lost reports */

/* The owner's */
byte added = 0;                 /* FCounts.Added */
byte settledDone = 0, settledFailed = 0, settledCancelled = 0;
bool cancelReq = false;         /* TWorkScope::FStop, as the owner reads it */
bool finished = false;          /* FFinished */
byte left = 0;                  /* TWorkCount::FLeft */
byte ownerAdded = 0;

/* Ghosts */
bool cancelBegun = false;       /* CancelWork has begun */
byte live = 0;                  /* items of the group out: not yet settled in it */
byte poolLive = 0;              /* items out for WorkLeft(): queued, running, or
                                   reported and the report not yet counted */
byte items = 0;                 /* items ever queued */
byte settlements = 0;
byte handedOut = 0;

#define SETTLED (settledDone + settledFailed + settledCancelled)

inline GroupTakeOver() {
    added = added + grpFollowUps; grpFollowUps = 0
}
inline PoolTakeOver() {
    left = left + poolFollowUps; poolFollowUps = 0
}

inline LatchFinished() {
    if
    :: !finished ->
        GroupTakeOver();
        if
        :: added == SETTLED && (added > 0 || cancelReq) ->
            finished = true;
            assert(live == 0)           /* nothing of the group out */
        :: else -> skip
        fi
    :: else -> skip
    fi
}

/* Settle: the entry settles as cancelled once its scope is stopped, then
 * EntrySettled(How) counts it and latches */
inline Settle(how) {
    GroupTakeOver();
    assert(added > SETTLED);            /* an item out to settle */
    if
    :: cancelReq -> settledCancelled++
    :: !cancelReq && how == DONE -> settledDone++
    :: !cancelReq && how == FAILED -> settledFailed++
    :: !cancelReq && how == CANCELLED -> settledCancelled++
    fi;
    settlements++;
    assert(live > 0);
    live--;
    LatchFinished()
}

/* WorkLeft() is zero only when nothing of the group is out. */
#define LEFT_TRUTHFUL (left + poolFollowUps > 0 || live == 0)

proctype Worker() {
    bool takenAfterCancel, ran, threw, cancel, part;
    byte outcome;
end_take:
    do
    :: atomic { wq > 0 -> wq--; takenAfterCancel = cancelBegun };
        /* RunPass: an item of a cancelled group is not run */
        if
        :: cancelFlag -> ran = false
        :: else -> ran = true
        fi;
        assert(!(ran && takenAfterCancel));
        threw = false;
        if
        :: ran ->
            /* the callback: perhaps follow-up work (AddWork), perhaps a throw */
            if
            :: atomic { followUpsLeft > 0 -> followUpsLeft-- };
                if
                :: cancelFlag -> skip   /* Cancelled(): refused */
                :: else ->
#ifdef BROKEN_FOLLOWUP_COUNTED_LATE
                    atomic { wq++; live++; poolLive++; items++ };
                    poolFollowUps++;
                    grpFollowUps++
#else
                    poolFollowUps++;    /* counted before it is queued */
                    grpFollowUps++;
                    atomic { wq++; live++; poolLive++; items++ }
#endif
                fi
            :: skip
            fi;
            if
            :: threw = true
            :: skip
            fi
        :: else -> skip
        fi;
        /* Report */
        cancel = cancelFlag;
        part = threw || (ran && !cancel);  /* an error, or a result not dropped */
        if
        :: threw -> outcome = FAILED
        :: !threw && cancel -> outcome = CANCELLED
        :: !threw && !cancel -> outcome = DONE
        fi;
        if
        :: rq ! outcome, part            /* AddInOneStep */
        :: atomic { lossesLeft > 0 -> lossesLeft-- };
#ifdef BROKEN_LOST_COUNTED_FIRST
            atomic { reportsLost++; poolLive-- };
            lostStack++
#else
            lostStack++;                  /* CountLostReport, TLostReports::Lost: the entry pushed, */
            atomic { reportsLost++; poolLive-- }  /* then the count raised */
#endif
        fi
    od
}

proctype Owner(bool willCancel) {
    byte outcome, n;
    bool part;
    byte partsLeft = 0;
end_owner:
    do
    :: atomic { ownerAdded < N && !cancelReq && !finished ->
        /* AddItem: queued, then counted (the owner's thread) */
        wq++; live++; poolLive++; items++; ownerAdded++;
        added++; left++;
        assert(LEFT_TRUTHFUL) }
    :: willCancel && !cancelBegun && ownerAdded > 0 ->
        /* Cancel */
        if
        :: atomic { finished -> cancelBegun = true; cancelReq = true; cancelFlag = true }
        :: atomic { else -> skip };
#ifdef BROKEN_REMOVE_FIRST
            cancelBegun = true;
            atomic {
                n = wq; wq = 0; poolLive = poolLive - n;
                PoolTakeOver(); left = left - n;
                do
                :: n > 0 -> n--; Settle(CANCELLED)
                :: else -> break
                od
            };
            atomic { cancelReq = true; cancelFlag = true; LatchFinished() }
#else
            atomic { cancelBegun = true; cancelReq = true; cancelFlag = true; LatchFinished() };
            atomic {
                n = wq; wq = 0; poolLive = poolLive - n;   /* RemoveIf */
                PoolTakeOver(); left = left - n;   /* Withdrawn */
                do
                :: n > 0 -> n--; Settle(CANCELLED)
                :: else -> break
                od
            }
#endif
        fi;
        assert(LEFT_TRUTHFUL)
    :: atomic { partsLeft == 0 && nempty(rq) ->
        /* the result drain meets a report: TakeReport, then Settle */
        rq ? outcome, part;
        PoolTakeOver(); left--; poolLive--;   /* MarkerCounted */
        if
        :: part -> partsLeft = 1
        :: else -> skip
        fi;
        Settle(outcome);
        assert(LEFT_TRUTHFUL) }
    :: atomic { partsLeft > 0 ->
        /* TakeReportPart */
        partsLeft--;
        if
        :: cancelReq -> skip           /* dropped */
        :: else -> handedOut++; assert(!cancelReq)
        fi }
    :: atomic { reportsLost > 0 || lostStack > 0 ->
        /* The start of a result drain: TakeOverLostReports (TakeAll: the
         * count, then the entries; each carrying entry settles as failed) */
        n = reportsLost; reportsLost = 0;
        PoolTakeOver(); left = left - n;
        n = lostStack; lostStack = 0;
        do
        :: n > 0 -> n--; Settle(FAILED)
        :: else -> break
        od;
        assert(LEFT_TRUTHFUL) }
    od
}

init {
    byte i;
    bool willCancel;
    if
    :: willCancel = true
    :: willCancel = false
    fi;
    atomic {
        for (i : 1 .. NW) { run Worker() }
        run Owner(willCancel)
    }
    timeout ->
        assert(wq == 0 && empty(rq) && lostStack == 0 && reportsLost == 0);
        assert(live == 0 && poolLive == 0 && settlements == items);
        assert(added + grpFollowUps == SETTLED);
        assert(left + poolFollowUps == 0);
        assert(finished == (ownerAdded > 0));
        assert(!willCancel || cancelReq || ownerAdded == 0)
}

ltl live { <> [] (live == 0) }
