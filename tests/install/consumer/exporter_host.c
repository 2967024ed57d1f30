/* A host built against the installed libsentrel: loads the plug-in with dlopen, creates an
 * exporter that sends to a loopback UDP socket, hands it one data page carrying one whole
 * NetFlow event and checks that the event arrives as one datagram, byte for byte.
 * With HOST_LINKS_SENTREL the host links the support library and builds the options with
 * it; otherwise it takes every support name from the loaded plug-in.
 * Usage: exporter_host PLUGIN */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <sentrel/vem_dict.h>
#include <sentrel/vem_exporter.h>

#define RECORD_SIZE 128

/* One NetFlow v9 packet: header, one template FlowSet (template 256, one field). */
static const unsigned char packet[] = {
    0x00, 0x09, 0x00, 0x01, 0x00, 0x00, 0x10, 0x00, 0x65, 0x53, 0xf1, 0x00, 0x00, 0x00, 0x00, 0x07,
    0x00, 0x00, 0x00, 0x2a, 0x00, 0x00, 0x00, 0x0c, 0x01, 0x00, 0x00, 0x01, 0x00, 0x08, 0x00, 0x04};

/* The NetFlow application's id, which the exporter keeps events of. */
static const unsigned char netflow_app[16] = {0x99, 0x10, 0xc1, 0x28, 0x39, 0x61, 0x47, 0xe6,
                                              0xbe, 0x6c, 0x71, 0x5a, 0x0f, 0x03, 0xad, 0xd6};

static const vem_type_def_t opaque_type = {0, "opaque_event_netflow", 0, 0, RECORD_SIZE};

static const vem_type_def_t *lookup_type(void *user, const void *schemas, const void *events) {
    (void)user;
    (void)schemas;
    (void)events;
    return &opaque_type;
}

/* Header, one events block header, one opaque record holding the whole packet. */
static size_t build_page(unsigned char *page) {
    size_t size = VEM_DATA_PAGE_HEADER_SIZE + VEM_DATA_BLOCK_HEADER_SIZE + RECORD_SIZE;
    uint64_t size64 = size;
    uint16_t type_index = 1;
    uint32_t u32;
    unsigned char *block = page + VEM_DATA_PAGE_HEADER_SIZE;
    unsigned char *record = block + VEM_DATA_BLOCK_HEADER_SIZE;

    memset(page, 0, size);
    page[0] = 1; /* version */
    page[1] = 7; /* revision */
    memcpy(page + 8, &size64, 8);
    memcpy(page + 16, &size64, 8);
    strcpy((char *)page + 64, "consumer-test");
    strcpy((char *)page + 128, "nf");
    memcpy(block, "VEME", 4);
    memcpy(block + 13, &type_index, 2);
    block[15] = 1; /* one record */
    record[8] = VEM_OPAQUE_EVENT_WHOLE;
    u32 = sizeof packet;
    memcpy(record + 9, &u32, 4);
    u32 = 1;
    memcpy(record + 13, &u32, 4);
    memcpy(record + 17, netflow_app, 16);
    u32 = sizeof packet;
    memcpy(record + 49, &u32, 4);
    memcpy(record + VEM_OPAQUE_EVENT_HEADER_SIZE, packet, sizeof packet);
    return size;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: exporter_host PLUGIN\n");
        return 2;
    }
    void *plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (plugin == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    const vem_exporter_api_t *(*get_api)(void) =
        (const vem_exporter_api_t *(*)(void))dlsym(plugin, "vem_exporter_get_api");
#ifdef HOST_LINKS_SENTREL
    vem_dict_t (*dict_create)(void) = vem_dict_create;
    bool (*dict_add)(vem_dict_t, const char *, const char *) = vem_dict_add;
    void (*dict_delete)(vem_dict_t) = vem_dict_delete;
#else
    vem_dict_t (*dict_create)(void) = (vem_dict_t(*)(void))dlsym(plugin, "vem_dict_create");
    bool (*dict_add)(vem_dict_t, const char *, const char *) =
        (bool (*)(vem_dict_t, const char *, const char *))dlsym(plugin, "vem_dict_add");
    void (*dict_delete)(vem_dict_t) = (void (*)(vem_dict_t))dlsym(plugin, "vem_dict_delete");
#endif
    if (get_api == NULL || dict_create == NULL || dict_add == NULL || dict_delete == NULL) {
        fprintf(stderr, "missing exports in %s\n", argv[1]);
        return 1;
    }
    const vem_exporter_api_t *api = get_api();

    /* The collector: a loopback socket on a port the kernel picks. */
    int collector = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in addr;
    socklen_t addr_len = sizeof addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    /* Only a guard against hanging when nothing arrives. */
    struct timeval guard = {30, 0};
    if (collector < 0 || bind(collector, (struct sockaddr *)&addr, sizeof addr) != 0 ||
        getsockname(collector, (struct sockaddr *)&addr, &addr_len) != 0 ||
        setsockopt(collector, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard) != 0) {
        perror("collector socket");
        return 1;
    }
    char port[16];
    snprintf(port, sizeof port, "%u", (unsigned)ntohs(addr.sin_port));

    vem_dict_t options = dict_create();
    dict_add(options, "netflow-collector-addr", "127.0.0.1");
    dict_add(options, "netflow-collector-port", port);
    void *exporter = api->create(options);
    dict_delete(options);
    if (exporter == NULL) {
        fprintf(stderr, "create failed\n");
        return 1;
    }

    static unsigned char page[VEM_DATA_PAGE_HEADER_SIZE + VEM_DATA_BLOCK_HEADER_SIZE + RECORD_SIZE];
    build_page(page);
    const vem_type_def_lookup_t lookup = {lookup_type, NULL};
    int ok = api->process_data_page(exporter, (const vem_data_page_t *)page, &lookup);
    api->destroy(exporter);
    if (!ok) {
        fprintf(stderr, "process_data_page failed\n");
        return 1;
    }

    unsigned char got[2048];
    ssize_t n = recv(collector, got, sizeof got, 0);
    close(collector);
    if (n != (ssize_t)sizeof packet || memcmp(got, packet, sizeof packet) != 0) {
        fprintf(stderr, "datagram of %zd bytes differs from the %zu-byte event\n", n,
                sizeof packet);
        return 1;
    }
    printf("exporter_host: %s delivered one %zu-byte datagram\n", api->name, sizeof packet);
    dlclose(plugin);
    return 0;
}
