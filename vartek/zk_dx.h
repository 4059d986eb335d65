/*
 * The operations of the platform's tag bus library libzk-dx.so.3 that this program calls, with
 * the arguments and results it relies on. The library is the platform's and is loaded by its
 * file name; these declarations are our own reading of its interface, so that the program (and
 * the stand-in library the tests use) agree on one set of prototypes.
 *
 * C linkage throughout: the bridge is C, and the library is a plain C library.
 */
#ifndef VOQ_VARTEK_ZK_DX_H
#define VOQ_VARTEK_ZK_DX_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A client of the bus (opaque). */
typedef struct _dx_t dx_t;
/* One tag as seen by one client (opaque). */
typedef struct _dx_tag dx_tag_t;

/* A node of a slot's list of tags; the tag may be absent (a tag that is going away). */
typedef struct dx_tag_node {
  dx_tag_t* tag;
  struct dx_tag_node* next;
} dx_tag_node_t;

/* A node of the list of every topic on the bus. */
typedef struct dx_topic_node {
  char* topic;
  struct dx_topic_node* next;
} dx_topic_node_t;

/* The change record: byte 0 is the record kind (1: tags changed); bytes 1 to 128 are a bitmap of
 * the 1024 slots whose tags changed, slot n being bit (n mod 8) of byte 1 + (n div 8). */
#define DX_CHANGE_RECORD_SIZE 129
#define DX_CHANGE_RECORD_KIND_TAGS 1
#define DX_SLOT_COUNT 1024

/* A value read with dx_tag_read_with_source_params is fresh when the status is this. */
#define DX_READ_STATUS_OK 1

/* The constant this program passes as the last argument of dx_tag_provider_new. */
#define DX_TAG_PROVIDER_MODE 2

/* Called on a thread of the library's choosing with one change record per call. */
typedef void (*dx_change_callback_t)(dx_t* client, const uint8_t* record, void* user_data);

/* Clients. A named client is a provider; a client with a callback receives changes. */
dx_t* dx_new(const char* name, dx_change_callback_t callback);
int dx_set_user_data(dx_t* client, void* user_data);
int dx_set_new_tag_notify(dx_t* client, bool enable);
int dx_sub_topic(dx_t* client, const char* topic);
int dx_unsub_topic(dx_t* client, const char* topic);
int dx_tags_destroy(dx_t* client);
int dx_destroy(dx_t* client);
void dx_dump_dict(dx_t* client);

/* The bus's clock: microseconds since the Unix epoch. */
uint64_t dx_get_timestamp_us(void);

/* Tags of a client. */
dx_tag_t* dx_get_tag(dx_t* client, const char* topic);
dx_tag_t* dx_tag_consumer_new(dx_t* client, const char* topic);
dx_tag_t* dx_tag_provider_new(dx_t* client, const char* topic, uint32_t type, uint32_t capacity, int mode);
int dx_tag_destroy(dx_t* client, dx_tag_t* tag);
int dx_tag_get_value_info(dx_tag_t* tag, uint32_t* type, uint32_t* size, void* reserved);
const char* dx_tag_get_topic(dx_tag_t* tag);
bool dx_tag_need_read(dx_tag_t* tag);
int dx_tag_read_with_source_params(dx_tag_t* tag, void* buffer, uint32_t length, int32_t* status, uint64_t* timestamp);

/* Publishing without a tag handle; -2 means the topic has another type. */
int dx_pub_topic_instant(dx_t* client, const char* topic, const void* data, int32_t size, uint32_t type,
                         uint64_t timestamp);

/* The size a value of the type needs, at most max; 0 when the type has none. */
uint32_t dx_get_value_size(uint32_t type, uint32_t max);

/* The list of a client's tags in one slot (0 to 1023). */
dx_tag_node_t* dx_lookup_head(dx_t* client, uint32_t slot);

/* Every topic of the bus, whichever client or process declared it. */
dx_topic_node_t* dx_list_all_topics(void);
void dx_free_list_all_topics(dx_topic_node_t* list);

#ifdef __cplusplus
}
#endif

#endif /* VOQ_VARTEK_ZK_DX_H */
