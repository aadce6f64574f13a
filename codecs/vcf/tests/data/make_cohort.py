#!/usr/bin/env python3
"""Writes cohort.vcf: a synthetic multi-sample VCF (fixed seed).

The shape follows a phased reference panel: VCFv4.1 meta lines, one
chromosome (22), 169 samples, phased GT only, rsIDs or ".", QUAL 100,
INFO with allele counts and frequencies, a few multi-allelic sites and
indels. Genotypes are drawn per site from the site's allele frequency, so
most fields equal "0|0". Every value is made up.

    python3 make_cohort.py > cohort.vcf
    python3 make_cohort.py 20000 > larger.vcf   # more sites, same shape
"""
import random
import sys

rng = random.Random(20150218)
N_SAMPLES = 169
N_SITES = int(sys.argv[1]) if len(sys.argv) > 1 else 200

print("##fileformat=VCFv4.1")
print('##FILTER=<ID=PASS,Description="All filters passed">')
print("##fileDate=20150218")
print("##source=syntheticCohortGenerator")
for c in range(1, 23):
    print("##contig=<ID=%d,assembly=b37,length=%d>" % (c, 250000000 - c * 9000000))
print('##INFO=<ID=AC,Number=A,Type=Integer,Description="Allele count in genotypes">')
print('##INFO=<ID=AF,Number=A,Type=Float,Description="Allele frequency">')
print('##INFO=<ID=AN,Number=1,Type=Integer,Description="Total number of alleles">')
print('##INFO=<ID=NS,Number=1,Type=Integer,Description="Number of samples with data">')
print('##INFO=<ID=VT,Number=.,Type=String,Description="Variant type">')
print('##FORMAT=<ID=GT,Number=1,Type=String,Description="Phased genotype">')
names = ["S%05d" % (10000 + 37 * i) for i in range(N_SAMPLES)]
print("\t".join(["#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT"] + names))

pos = 16050000
bases = "ACGT"
for site in range(N_SITES):
    pos += rng.randint(20, 4000)
    ref = rng.choice(bases)
    n_alt = 2 if rng.random() < 0.06 else 1
    alts = []
    vt = "SNP"
    for _ in range(n_alt):
        if rng.random() < 0.1:
            alts.append(ref + "".join(rng.choice(bases) for _ in range(rng.randint(1, 4))))
            vt = "INDEL"
        else:
            alts.append(rng.choice([b for b in bases if b != ref and b not in alts]))
    freqs = [0.5 * rng.random() ** 4 for _ in alts]
    gts = []
    counts = [0] * n_alt
    for _ in range(N_SAMPLES):
        hap = []
        for _ in range(2):
            r = rng.random()
            allele = 0
            acc = 0.0
            for k, f in enumerate(freqs):
                acc += f
                if r < acc:
                    allele = k + 1
                    break
            if allele:
                counts[allele - 1] += 1
            hap.append(str(allele))
        gts.append("|".join(hap))
    an = 2 * N_SAMPLES
    info = "AC=%s;AF=%s;AN=%d;NS=%d;VT=%s" % (
        ",".join(str(c) for c in counts),
        ",".join("%g" % round(c / an, 6) for c in counts),
        an, N_SAMPLES, vt)
    rsid = "rs%d" % rng.randint(1000000, 199999999) if rng.random() < 0.9 else "."
    print("\t".join(["22", str(pos), rsid, ref, ",".join(alts), "100", "PASS", info, "GT"] + gts))
