/* ApiFrame offsets, shared by the entry stub that builds the frame (api/entry.inc) and by
   ApiFrame in api/driver_state.h, which checks them. Change one, change both. */
#pragma once

/* From the lowest address up: what the stub pushes after the interrupt's IP, CS, FLAGS. */
#define API_FRAME_RESULT 0   /* the result byte (a word slot) */
#define API_FRAME_GS 2
#define API_FRAME_FS 4
#define API_FRAME_ES 6
#define API_FRAME_DS 8
#define API_FRAME_EDI 10     /* pushal: EDI lowest ... EAX highest */
#define API_FRAME_ESI 14
#define API_FRAME_EBP 18
#define API_FRAME_ESP 22
#define API_FRAME_EBX 26
#define API_FRAME_EDX 30
#define API_FRAME_ECX 34
#define API_FRAME_EAX 38
#define API_FRAME_IP 42
#define API_FRAME_CS 44
#define API_FRAME_FLAGS 46
#define API_FRAME_SIZE 48

/* stack_refusal (api/dispatch.cpp): one error code per function number below the count; the
   numbers above it get BAD_COMMAND. */
#define STACK_REFUSAL_COUNT 26
#define STACK_REFUSAL_OTHER 11
