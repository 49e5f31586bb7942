// Counting semaphores of the storage engine, addressed by small integer ids.
//
// Semaphores are declared (sem_create) while the program starts in one
// thread and take effect at sem_activate, just before the first thread
// starts; before that, and always in single-task mode (sem_start(0)), every
// operation returns 0 at once. Each semaphore counts up to SEM_MAX_COUNT; a
// release past it fails and changes nothing. A wait of several units
// (sem_down_value) is one step: two such waits never each take part of what
// they need.
#pragma once

inline constexpr int SEM_MAX_COUNT = 1024;

int sem_start(int multi_task);
int sem_create(int initial);
int sem_activate();
int sem_up(int id);
int sem_up_value(int id, int n);
int sem_down(int id);
int sem_down_value(int id, int n);
int sem_down_interrupt(int id, int* interrupted);
int sem_reset(int id, int initial);
int sem_valid(int id);
void sem_delete(int id);
int sem_stop();
void sem_print();

// The current count of an active semaphore, -1 when there is none (a
// debugging aid, also used by the tests).
int sem_count(int id);
