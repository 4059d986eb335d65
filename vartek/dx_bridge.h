/*
 * The thin C layer between the tag client and the tag bus library: small stateless functions that
 * return integer status codes, and the change callback that the bus calls.
 *
 * Status codes: 0 success, -1 failure, -2 type mismatch (pub_topic), -4 type code above 13
 * (set_topic_type); pub_topic and del_topic otherwise pass on the library's own result.
 */
#ifndef VOQ_VARTEK_DX_BRIDGE_H
#define VOQ_VARTEK_DX_BRIDGE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "vartek/zk_dx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The largest value the bridge reads in one piece, and the capacity of the variable-size tags it
 * creates. */
#define DX_VALUE_BUFFER_SIZE 4000
/* Type codes run from 0 to this. */
#define DX_MAX_TYPE_CODE 13

/* True when the bus's shared-memory entry of the topic exists. */
bool topic_exist(const char* topic);

/* Reads a topic's current value into buffer; 0 or -1. */
int get_topic(dx_t* client, const char* topic, void* buffer, uint32_t buffer_length, uint32_t* size, uint32_t* type,
              uint64_t* timestamp);
/* The type of the client's tag of the topic; 0 or -1. */
int get_topic_type(dx_t* client, const char* topic, uint32_t* type);
/* Publishes a value in the bus form; 0, -2 for a type mismatch, or the library's result. */
int pub_topic(dx_t* client, const char* topic, const void* data, int32_t size, uint32_t type, uint64_t timestamp);
/* Declares the client the provider of the topic with the type; 0, -1 or -4. */
int set_topic_type(dx_t* client, const char* topic, uint32_t type);
/* Destroys the client's tag of the topic; 0 when it holds none, else the library's result. */
int del_topic(dx_t* client, const char* topic);
/* Every topic of the bus separated by single newlines; NULL when the text cannot be made.
 * Release with free_topic_list. */
char* get_topic_list(void);
void free_topic_list(char* list);

/* The change callback that a subscriber client registers with dx_new. */
void dx_proxy_callback(dx_t* client, const uint8_t* record, void* user_data);

/* Receives one changed tag from the change walk (implemented by the tag client); it copies what
 * it needs before it returns. */
void dxSubCallback(void* user_data, const char* topic, const void* data, int32_t size, uint16_t type,
                   uint64_t timestamp);

/* The folder of the bus's shared-memory entries, "/dev/shm/zk-dx" unless replaced (tests point it
 * at a folder of their own). A NULL or empty folder restores the default. */
void dx_bridge_set_shm_root(const char* folder);
/* Copies the current folder into out (always zero-terminated); returns its full length. */
size_t dx_bridge_shm_root(char* out, size_t out_size);

#ifdef __cplusplus
}
#endif

#endif /* VOQ_VARTEK_DX_BRIDGE_H */
