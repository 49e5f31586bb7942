# Resources of the catalog builder and the start-up export (catalogue
# KVXZBQCatalogBuilder).
IDS_SEPARATOR   ------------------------------------------------------------
