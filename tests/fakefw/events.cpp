/*
 * The fake's events and timers. Time does not pass by itself: WaitForEvent
 * returns the first event of its list that is signalled now (ConIn's
 * WaitForKey while a key is queued), and otherwise fires the armed timer
 * that is due first, counting the time it stood for. A wait that nothing
 * could ever end is misuse.
 */
#include "services.h"

namespace fakefw {

namespace {

constexpr uint32_t notify_kinds = 0x00000100u | 0x00000200u; /* EVT_NOTIFY_WAIT, _SIGNAL */

}  // namespace

Firmware::Event *Firmware::event_of(EFI_EVENT event) {
  for (auto &e : events_) {
    if (e.get() == event) {
      return e.get();
    }
  }
  return nullptr;
}

EFI_STATUS Services::CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify,
                                 VOID *context, EFI_EVENT *event) {
  Firmware &fw = Firmware::current();
  const Firmware::Entry call =
      fw.enter(Service::CreateEvent, {type, tpl, reinterpret_cast<uintptr_t>(notify),
                                      reinterpret_cast<uintptr_t>(context)});
  if (call.fail) {
    return call.status;
  }
  if (event == nullptr || ((type & notify_kinds) != 0 && notify == nullptr)) {
    return fw.leave(call, EFI_INVALID_PARAMETER);
  }
  fw.events_.push_back(std::make_unique<Firmware::Event>(Firmware::Event{type, false, 0, 0}));
  *event = fw.events_.back().get();
  return fw.leave(call, EFI_SUCCESS);
}

EFI_STATUS Services::SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger) {
  Firmware &fw = Firmware::current();
  const Firmware::Entry call =
      fw.enter(Service::SetTimer, {reinterpret_cast<uintptr_t>(event), type, trigger});
  if (call.fail) {
    return call.status;
  }
  Firmware::Event *e = fw.event_of(event);
  if (e == nullptr || (e->type & EVT_TIMER) == 0 || type > TimerRelative) {
    fw.note_misuse("SetTimer on an event that is not an open timer");
    return fw.leave(call, EFI_INVALID_PARAMETER);
  }
  e->armed = type != TimerCancel;
  e->delay = type;
  e->trigger = trigger;
  return fw.leave(call, EFI_SUCCESS);
}

EFI_STATUS Services::WaitForEvent(UINTN count, EFI_EVENT *events, UINTN *index) {
  Firmware &fw = Firmware::current();
  const Firmware::Entry call = fw.enter(Service::WaitForEvent, {count});
  if (call.fail) {
    return call.status;
  }
  if (count == 0 || events == nullptr || index == nullptr) {
    return fw.leave(call, EFI_INVALID_PARAMETER);
  }
  for (UINTN i = 0; i < count; i++) {
    if (events[i] != &fw.key_event_ && fw.event_of(events[i]) == nullptr) {
      fw.note_misuse("WaitForEvent on an event that is not open");
      return fw.leave(call, EFI_INVALID_PARAMETER);
    }
  }
  /* Signalled now: a queued key, or a timer with nothing left to wait. */
  for (UINTN i = 0; i < count; i++) {
    const Firmware::Event *e = fw.event_of(events[i]);
    if ((events[i] == &fw.key_event_ && !fw.keys_.empty()) ||
        (e != nullptr && e->armed && e->trigger == 0)) {
      *index = i;
      return fw.leave(call, EFI_SUCCESS);
    }
  }
  /* Otherwise the timer due first fires; its time passes. */
  Firmware::Event *due = nullptr;
  UINTN due_index = 0;
  for (UINTN i = 0; i < count; i++) {
    Firmware::Event *e = fw.event_of(events[i]);
    if (e != nullptr && e->armed && (due == nullptr || e->trigger < due->trigger)) {
      due = e;
      due_index = i;
    }
  }
  if (due == nullptr) {
    fw.note_misuse("WaitForEvent on events that nothing will signal");
    return fw.leave(call, EFI_UNSUPPORTED);
  }
  fw.waited_ += due->trigger;
  if (due->delay == TimerRelative) {
    due->armed = false;
  }
  *index = due_index;
  return fw.leave(call, EFI_SUCCESS);
}

EFI_STATUS Services::CloseEvent(EFI_EVENT event) {
  Firmware &fw = Firmware::current();
  const Firmware::Entry call = fw.enter(Service::CloseEvent, {reinterpret_cast<uintptr_t>(event)});
  if (call.fail) {
    return call.status;
  }
  for (auto it = fw.events_.begin(); it != fw.events_.end(); ++it) {
    if (it->get() == event) {
      fw.events_.erase(it);
      return fw.leave(call, EFI_SUCCESS);
    }
  }
  fw.note_misuse("CloseEvent of an event that is not open");
  return fw.leave(call, EFI_INVALID_PARAMETER);
}

}  // namespace fakefw
