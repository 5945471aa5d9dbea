// libarchive is linked in, and its object files that the program links for
// tar and write-to-disk also name libxml2 (the xar writer, in the format
// table) and libacl (ACL restore). The program never writes xar and never
// asks for ACLs (no ARCHIVE_EXTRACT_ACL), so those calls are answered here
// with a failure instead of making both libraries dependencies.
#include <errno.h>
#include <stddef.h>

#define HIDDEN __attribute__((visibility("hidden")))
#define FAIL_NULL(name) \
  HIDDEN void* name() { errno = ENOTSUP; return NULL; }
#define FAIL_INT(name) \
  HIDDEN int name() { errno = ENOTSUP; return -1; }

// libxml2's text writer (xar): no writer can be made, so none is used.
FAIL_NULL(xmlBufferCreate)
FAIL_NULL(xmlNewTextWriterMemory)
HIDDEN void xmlBufferFree() {}
HIDDEN void xmlFreeTextWriter() {}
FAIL_INT(xmlTextWriterEndDocument)
FAIL_INT(xmlTextWriterEndElement)
FAIL_INT(xmlTextWriterSetIndent)
FAIL_INT(xmlTextWriterStartDocument)
FAIL_INT(xmlTextWriterStartElement)
FAIL_INT(xmlTextWriterWriteAttribute)
FAIL_INT(xmlTextWriterWriteBase64)
FAIL_INT(xmlTextWriterWriteFormatAttribute)
FAIL_INT(xmlTextWriterWriteString)
FAIL_INT(UTF8Toisolat1)

// libacl: no ACL can be read or set.
FAIL_NULL(acl_init)
FAIL_NULL(acl_get_fd)
FAIL_NULL(acl_get_file)
FAIL_NULL(acl_get_qualifier)
FAIL_INT(acl_add_perm)
FAIL_INT(acl_clear_perms)
FAIL_INT(acl_create_entry)
FAIL_INT(acl_free)
FAIL_INT(acl_get_entry)
FAIL_INT(acl_get_perm)
FAIL_INT(acl_get_permset)
FAIL_INT(acl_get_tag_type)
FAIL_INT(acl_set_fd)
FAIL_INT(acl_set_file)
FAIL_INT(acl_set_qualifier)
FAIL_INT(acl_set_tag_type)
