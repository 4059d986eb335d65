/*
 * The bridge between the tag client and the tag bus library. Everything here is stateless apart
 * from the entry folder that tests may replace and a counter that keeps a flood of oversized
 * values from flooding standard error too.
 */
#include "vartek/dx_bridge.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#define DEFAULT_SHM_ROOT "/dev/shm/zk-dx"
#define PATH_LIMIT 4096

static pthread_mutex_t shm_root_mutex = PTHREAD_MUTEX_INITIALIZER;
static char shm_root[PATH_LIMIT] = DEFAULT_SHM_ROOT;

void dx_bridge_set_shm_root(const char* folder) {
  pthread_mutex_lock(&shm_root_mutex);
  if (folder == NULL || folder[0] == '\0') folder = DEFAULT_SHM_ROOT;
  snprintf(shm_root, sizeof shm_root, "%s", folder);
  pthread_mutex_unlock(&shm_root_mutex);
}

size_t dx_bridge_shm_root(char* out, size_t out_size) {
  pthread_mutex_lock(&shm_root_mutex);
  size_t length = strlen(shm_root);
  if (out != NULL && out_size > 0) snprintf(out, out_size, "%s", shm_root);
  pthread_mutex_unlock(&shm_root_mutex);
  return length;
}

/* A topic names a file below the entry folder, so it must not be able to name anything else:
 * every level is non-empty and neither "." nor "..". */
static bool topic_is_plain_path(const char* topic) {
  if (topic == NULL || topic[0] == '\0') return false;
  const char* level = topic;
  for (;;) {
    const char* end = strchr(level, '/');
    size_t length = end ? (size_t)(end - level) : strlen(level);
    if (length == 0) return false;
    if (level[0] == '.' && (length == 1 || (length == 2 && level[1] == '.'))) return false;
    if (end == NULL) return true;
    level = end + 1;
  }
}

bool topic_exist(const char* topic) {
  if (!topic_is_plain_path(topic)) return false;
  char path[PATH_LIMIT];
  pthread_mutex_lock(&shm_root_mutex);
  int length = snprintf(path, sizeof path, "%s/%s", shm_root, topic);
  pthread_mutex_unlock(&shm_root_mutex);
  /* A cut path would name some other entry (a prefix of the wanted one). */
  if (length < 0 || (size_t)length >= sizeof path) return false;
  struct stat status;
  return stat(path, &status) == 0;
}

int get_topic(dx_t* client, const char* topic, void* buffer, uint32_t buffer_length, uint32_t* size, uint32_t* type,
              uint64_t* timestamp) {
  if (buffer == NULL || size == NULL || type == NULL || timestamp == NULL) return -1;
  dx_tag_t* tag = dx_get_tag(client, topic);
  if (tag == NULL) {
    if (!topic_exist(topic)) return -1;
    /* The consumer stays with the client, so the next read of the topic finds it. */
    tag = dx_tag_consumer_new(client, topic);
    if (tag == NULL) {
      fputs("dx_tag_consumer_new fail\n", stderr);
      return -1;
    }
  }
  uint32_t value_type = 0;
  uint32_t value_size = 0;
  if (dx_tag_get_value_info(tag, &value_type, &value_size, NULL) != 0) return -1;
  if (value_size == 0 || value_type > DX_MAX_TYPE_CODE) return -1;
  /* A value that another program declared larger than the caller's buffer cannot be read whole. */
  if (value_size > buffer_length) return -1;
  int32_t status = 0;
  uint64_t stamp = 0;
  /* The value may change between the size query and the read: only the length that the read
   * gives is the value's. */
  int read = dx_tag_read_with_source_params(tag, buffer, buffer_length, &status, &stamp);
  if (read == -1 || status != DX_READ_STATUS_OK) return -1;
  if (read <= 0 || (uint32_t)read > buffer_length) return -1;
  *size = (uint32_t)read;
  *type = value_type;
  *timestamp = stamp;
  return 0;
}

int get_topic_type(dx_t* client, const char* topic, uint32_t* type) {
  if (type == NULL) return -1;
  dx_tag_t* tag = dx_get_tag(client, topic);
  if (tag == NULL) return -1;
  uint32_t value_type = 0;
  if (dx_tag_get_value_info(tag, &value_type, NULL, NULL) != 0) return -1;
  if (value_type > DX_MAX_TYPE_CODE) return -1;
  *type = value_type;
  return 0;
}

int pub_topic(dx_t* client, const char* topic, const void* data, int32_t size, uint32_t type, uint64_t timestamp) {
  if (type > DX_MAX_TYPE_CODE) return -1;
  dx_tag_t* tag = dx_get_tag(client, topic);
  if (tag != NULL) {
    uint32_t held_type = 0;
    if (dx_tag_get_value_info(tag, &held_type, NULL, NULL) == 0 && held_type != type) return -2;
  }
  return dx_pub_topic_instant(client, topic, data, size, type, timestamp);
}

int set_topic_type(dx_t* client, const char* topic, uint32_t type) {
  if (type > DX_MAX_TYPE_CODE) return -4;
  dx_tag_t* tag = dx_get_tag(client, topic);
  if (tag != NULL) {
    uint32_t held_type = 0;
    if (dx_tag_get_value_info(tag, &held_type, NULL, NULL) == 0 && held_type == type) return 0;
    (void)dx_tag_destroy(client, tag);
  }
  uint32_t value_size = dx_get_value_size(type, DX_VALUE_BUFFER_SIZE);
  if (value_size == 0) {
    fputs("zero value size\n", stderr);
    return -1;
  }
  /* Texts and byte sequences get the whole buffer; fixed-width numbers what the type needs. */
  uint32_t capacity = type >= 11 ? DX_VALUE_BUFFER_SIZE : value_size;
  if (capacity > DX_VALUE_BUFFER_SIZE) capacity = DX_VALUE_BUFFER_SIZE;
  (void)dx_tag_provider_new(client, topic, type, capacity, DX_TAG_PROVIDER_MODE);
  return 0;
}

int del_topic(dx_t* client, const char* topic) {
  dx_tag_t* tag = dx_get_tag(client, topic);
  if (tag == NULL) return 0;
  return dx_tag_destroy(client, tag);
}

char* get_topic_list(void) {
  dx_topic_node_t* list = dx_list_all_topics();
  size_t needed = 1;
  for (const dx_topic_node_t* node = list; node != NULL; node = node->next) {
    if (node->topic != NULL) needed += strlen(node->topic) + 1;
  }
  char* text = malloc(needed);
  if (text == NULL) {
    dx_free_list_all_topics(list);
    return NULL;
  }
  size_t used = 0;
  for (const dx_topic_node_t* node = list; node != NULL; node = node->next) {
    if (node->topic == NULL) continue;
    size_t length = strlen(node->topic);
    memcpy(text + used, node->topic, length);
    used += length;
    text[used++] = '\n';
  }
  /* The last newline becomes the end of the text. */
  if (used > 0) used--;
  text[used] = '\0';
  dx_free_list_all_topics(list);
  return text;
}

void free_topic_list(char* list) {
  free(list);
}

/* Another program may declare a tag larger than our buffer. Reading it would overrun the buffer,
 * so the walk skips it; the report thins out (1st, 2nd, 4th, 8th, ... skip) so that a tag that
 * changes many times a second cannot fill standard error. */
static void report_oversized(const char* topic, uint32_t size) {
  static atomic_ulong skipped;
  unsigned long count = atomic_fetch_add(&skipped, 1) + 1;
  if ((count & (count - 1)) != 0) return;
  fprintf(stderr, "dx_proxy_callback: tag %s holds %u bytes, more than the %d-byte buffer; skipped (%lu so far)\n",
          topic != NULL ? topic : "?", size, DX_VALUE_BUFFER_SIZE, count);
}

void dx_proxy_callback(dx_t* client, const uint8_t* record, void* user_data) {
  if (record == NULL || record[0] != DX_CHANGE_RECORD_KIND_TAGS) return;
  uint8_t buffer[DX_VALUE_BUFFER_SIZE];
  const uint8_t* bitmap = record + 1;
  for (uint32_t byte = 0; byte < DX_SLOT_COUNT / 8; byte++) {
    uint8_t bits = bitmap[byte];
    if (bits == 0) continue;
    for (uint32_t bit = 0; bit < 8; bit++) {
      if ((bits & (1u << bit)) == 0) continue;
      for (dx_tag_node_t* node = dx_lookup_head(client, byte * 8 + bit); node != NULL; node = node->next) {
        dx_tag_t* tag = node->tag;
        if (tag == NULL || !dx_tag_need_read(tag)) continue;
        uint32_t type = 0;
        uint32_t size = 0;
        if (dx_tag_get_value_info(tag, &type, &size, NULL) != 0 || type > DX_MAX_TYPE_CODE) continue;
        uint64_t timestamp = 0;
        const char* topic = dx_tag_get_topic(tag);
        if (size > sizeof buffer) {
          report_oversized(topic, size);
          continue;
        }
        /* A publish between the size query and the read changes the length: the whole buffer is
         * offered and only the length that the read gives is delivered. */
        int32_t status = 0;
        int read = dx_tag_read_with_source_params(tag, buffer, sizeof buffer, &status, &timestamp);
        if (read == -1 || status != DX_READ_STATUS_OK) continue;
        if (read <= 0 || (size_t)read > sizeof buffer) continue;
        if (topic == NULL || user_data == NULL) continue;
        dxSubCallback(user_data, topic, buffer, (int32_t)read, (uint16_t)type, timestamp);
      }
    }
  }
}
