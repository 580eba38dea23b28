#!/usr/bin/env bash
# make-test-pki.sh OUTDIR
#
# Builds the test PKI that the test suite uses: wipes OUTDIR and creates it
# afresh with the `openssl` command. Run once per test run (the CTest fixture
# "make_test_pki"); the tests find the directory through TESSARK_TEST_PKI.
#
# Every certificate has fixed validity dates, so nothing depends on the day
# the suite runs: certificates are valid from 2020-01-01T00:00:00Z (a UTCTime)
# until 2199-12-31T23:59:59Z (a GeneralizedTime); the expired one was valid
# from 2000-01-01T00:00:00Z until 2001-01-01T00:00:00Z. Signers and the
# OCSP responder carry serial numbers that fit a signed 32-bit integer.
#
# Password of every encrypted key and PKCS#12 file: "test1234" (also written
# to password.txt).
#
# Files (certificates in PEM unless the name ends in .der):
#   rootca.pem rootca.key       root CA (RSA 2048, self-signed, serial 1)
#                               C=XX/O=Tessark Test/CN=Tessark Test Root CA
#   interca.pem interca.key     intermediate CA (RSA 2048, serial 2, by root)
#                               C=XX/O=Tessark Test/CN=Tessark Test Intermediate CA
#   chain.pem                   interca.pem followed by rootca.pem
#   signerN.pem                 signer, N = 1024, 2048, 4096 (RSA key of N
#                               bits, by interca; serials 1024, 2048, 4096).
#                               Subject C=XX/O=Tessark Test/OU=Signers/
#                               CN=LastN,First,N0001/GN=First/SN=LastN/
#                               serialNumber=N0001 (N in 4 digits); with
#                               subject and authority key identifiers; key
#                               usage digitalSignature, nonRepudiation.
#                               signer2048 is C=XX/O=Tessark Test/OU=Signers/
#                               CN=Žofia Õberg/GN=Žofia/SN=Õberg/
#                               serialNumber=20480001 (UTF-8).
#   signerN.key                 its private key, unencrypted PEM (PKCS#8)
#   signerN.key.enc.pem         the same, encrypted PKCS#8 PEM (AES-256-CBC)
#   signerN.key.des3.pem        the same, traditional RSA PEM, 3DES-encrypted
#   signerN.key.der             the same, unencrypted DER (PKCS#8)
#   signerN.key.enc.der         the same, encrypted PKCS#8 DER (AES-256-CBC)
#   signerN.p12                 PKCS#12 with key and certificate
#   signerN.der                 the certificate in DER
#   signerN-chain.p12           PKCS#12 with key, certificate and CA chain
#   policy.pem policy.key       signer (RSA 2048, serial 3001) with a
#                               certificate-policies extension: policy
#                               1.3.6.1.4.1.55555.5.1 with the CPS URI
#                               "http://cps.tessark.test/1.3.6.1.4.1.55555.5"
#                               and the user notice "Tessark test policy";
#                               policy 1.3.6.1.4.1.55555.5.2 with a user
#                               notice that has a notice reference
#                               (organization "Tessark Test Org", numbers
#                               1, 2) and the explicit text "Notice with ref"
#   spou.pem spou.key           signer (serial 3002) whose subject OU holds the
#                               three lines "SP Desc:Test policy",
#                               "SP URI:http://cps.test/", "SP OID:1.2.3.4"
#   ou2.pem ou2.key             signer (serial 3003) with two OU entries,
#                               "Unit One" and "Unit Two"
#   revoked.pem revoked.key     signer (serial 3004), revoked in the OCSP index
#                               (2025-01-01T00:00:00Z, keyCompromise)
#   unknown.pem unknown.key     signer (serial 3005) missing from the OCSP index
#   expired.pem expired.key     signer (serial 3006) valid 2000-01-01 to
#                               2001-01-01 only (UTCTime both)
#   ocsp.pem ocsp.key           OCSP responder (RSA 2048, serial 5001, by
#                               interca; extended key usage OCSPSigning)
#   ocsp.p12                    its key and certificate as PKCS#12
#   ec.pem ec.key ec.der ec.p12 EC (P-256) signer, serial 6001, by interca
#   ec.key.der                  its key in DER
#   index.txt                   the OCSP responder's index (openssl ca form)
#   ocsp-req-good.der           OCSP requests (with a nonce) for signer2048,
#   ocsp-req-revoked.der        revoked and unknown; ocsp-req-nononce.der for
#   ocsp-req-unknown.der        signer2048 without a nonce
#   ocsp-req-nononce.der
#   ocsp-good.der               responses of `openssl ocsp -index` (DER):
#   ocsp-revoked.der            good / revoked / unknown status, responder
#   ocsp-unknown.der            identified by name, nonce copied from the
#                               request;
#   ocsp-good-keyid.der         good, responder identified by key hash;
#   ocsp-good-nononce.der       good, answer to the request without a nonce
#   password.txt                the password
# Certificates for the verification of confirmations, kept out of the OCSP
# responder's index (it answers "unknown" for them):
#   ocsp2.pem ocsp2.key         a second responder of interca (serial 5002)
#   ocspexp.pem ocspexp.key     a responder of interca valid 2000-01-01 to
#                               2001-01-01 only (serial 5003)
#   otherca.pem otherca.key     a self-signed CA outside this PKI
#                               (C=XX/O=Other/CN=Other CA, serial 1)
#   ocspother.pem ocspother.key a responder of otherca (serial 5004)
#   twin2048.pem                a second certificate for signer2048's key
#                               (serial 7001, by interca, key usage
#                               digitalSignature, nonRepudiation)
# Certificates for the trust configuration (CA chains and responders):
#   ocsp-short.pem              the responder's key and subject again (serial
#                               5005), valid 2020-01-01 to 2100-12-31 only
#   ocsp-impostor.pem           the responder's subject with ocsp2's key
#                               (serial 5006, by interca)
#   fakeroot.pem fakeroot.key   self-signed, the root's subject, another key
#                               (EC P-256, serial 9)
#   deepN.pem deepN.key         N = 1..12: a chain of CAs "Deep CA N" (EC
#                               P-256, serial 8000+N), deep1 self-signed,
#                               deepN issued by deepN-1
#   loopa.pem loopb.pem (.key)  "Loop CA A" issued by "Loop CA B" and "Loop CA
#                               B" issued by (the key of) "Loop CA A"
#
# Recipients of encrypted documents (besides signer1024/2048/4096, whose
# certificates allow key encipherment):
#   recipient3072.pem .key .der recipient with an RSA key of 3072 bits
#                               (serial 3072, by interca), subject
#                               C=XX/O=Tessark Test/OU=Recipients/CN=Recipient 3072
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
OUT=$1
PASS=test1234
START=20200101000000Z
END=21991231235959Z

rm -rf "$OUT"
mkdir -p "$OUT"
cd "$OUT"
export OPENSSL_CONF=/dev/null

# The 4096-bit key takes longest: make it while the rest is built.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out signer4096.key 2>/dev/null &
KEYGEN_PID=$!

newkey() {  # file bits
  openssl genpkey -algorithm RSA -pkeyopt "rsa_keygen_bits:$2" -out "$1" 2>/dev/null
}

mkdir -p ca-work
: > index.txt
: > ca-work/scratch-index.txt
echo "unique_subject = no" > index.txt.attr
echo "unique_subject = no" > ca-work/scratch-index.txt.attr

cat > ca-work/ca.cnf <<'EOF'
[ ca ]
default_ca = test_ca

[ test_ca ]
dir = .
database = $ENV::PKI_DB
new_certs_dir = ./ca-work
serial = ./ca-work/serial
certificate = $ENV::PKI_CA_CERT
private_key = $ENV::PKI_CA_KEY
default_md = sha256
policy = any_policy
unique_subject = no
copy_extensions = none
email_in_dn = no
preserve = yes

[ any_policy ]
countryName = optional
organizationName = optional
organizationalUnitName = optional
commonName = optional
givenName = optional
surname = optional
serialNumber = optional

[ root_ext ]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[ inter_ext ]
basicConstraints = critical, CA:true, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always, issuer

[ signer_ext ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, nonRepudiation, keyEncipherment
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always, issuer

[ policy_ext ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always, issuer
certificatePolicies = @pol1, @pol2

[ pol1 ]
policyIdentifier = 1.3.6.1.4.1.55555.5.1
CPS.1 = "http://cps.tessark.test/1.3.6.1.4.1.55555.5"
userNotice.1 = @notice1

[ notice1 ]
explicitText = "Tessark test policy"

[ pol2 ]
policyIdentifier = 1.3.6.1.4.1.55555.5.2
userNotice.1 = @notice2

[ notice2 ]
explicitText = "Notice with ref"
organization = "Tessark Test Org"
noticeNumbers = 1, 2

[ ocsp_ext ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = OCSPSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always, issuer

[ twin_ext ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always, issuer
EOF

# issue NAME KEY SERIAL SUBJECT EXT [DB [START END]]: a certificate for KEY,
# signed by the CA named in PKI_CA_CERT/PKI_CA_KEY.
issue() {
  local name=$1 key=$2 serial=$3 subject=$4 ext=$5
  local db=${6:-index.txt} start=${7:-$START} end=${8:-$END}
  openssl req -new -key "$key" -subj "$subject" -utf8 -out "ca-work/$name.csr" 2>/dev/null
  printf '%X\n' "$serial" | sed 's/^\(.\(..\)*\)$/0\1/' > ca-work/serial
  PKI_DB=$db openssl ca -batch -notext -utf8 -config ca-work/ca.cnf -extensions "$ext" \
    -startdate "$start" -enddate "$end" -in "ca-work/$name.csr" -out "$name.pem" 2>/dev/null
  openssl x509 -in "$name.pem" -outform DER -out "$name.der"
}

# Root and intermediate CA.
newkey rootca.key 2048
newkey interca.key 2048
export PKI_CA_CERT=rootca.pem PKI_CA_KEY=rootca.key
openssl req -new -key rootca.key -subj "/C=XX/O=Tessark Test/CN=Tessark Test Root CA" -out ca-work/rootca.csr
echo 01 > ca-work/serial
PKI_DB=ca-work/scratch-index.txt openssl ca -batch -notext -selfsign -keyfile rootca.key -config ca-work/ca.cnf \
  -extensions root_ext -startdate "$START" -enddate "$END" -in ca-work/rootca.csr -out rootca.pem 2>/dev/null
issue interca interca.key 2 "/C=XX/O=Tessark Test/CN=Tessark Test Intermediate CA" inter_ext ca-work/scratch-index.txt
cat interca.pem rootca.pem > chain.pem

# End-entity certificates, all issued by the intermediate CA.
export PKI_CA_CERT=interca.pem PKI_CA_KEY=interca.key
newkey signer1024.key 1024
newkey signer2048.key 2048
newkey policy.key 2048
newkey ocsp.key 2048
for n in spou ou2 revoked unknown expired; do cp policy.key "$n.key"; done
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key

issue signer1024 signer1024.key 1024 \
  "/C=XX/O=Tessark Test/OU=Signers/CN=Last1024,First,10240001/GN=First/SN=Last1024/serialNumber=10240001" signer_ext
issue signer2048 signer2048.key 2048 \
  "/C=XX/O=Tessark Test/OU=Signers/CN=Žofia Õberg/GN=Žofia/SN=Õberg/serialNumber=20480001" signer_ext
issue policy policy.key 3001 "/C=XX/O=Tessark Test/OU=Policies/CN=Policy Signer" policy_ext
issue spou spou.key 3002 \
  "/C=XX/O=Tessark Test/OU=SP Desc:Test policy
SP URI:http:\/\/cps.test\/
SP OID:1.2.3.4/CN=OU Policy Signer" signer_ext
issue ou2 ou2.key 3003 "/C=XX/O=Tessark Test/OU=Unit One/OU=Unit Two/CN=Two Units" signer_ext
issue revoked revoked.key 3004 "/C=XX/O=Tessark Test/OU=Signers/CN=Revoked Signer" signer_ext
issue unknown unknown.key 3005 "/C=XX/O=Tessark Test/OU=Signers/CN=Unknown Signer" signer_ext ca-work/scratch-index.txt
issue expired expired.key 3006 "/C=XX/O=Tessark Test/OU=Signers/CN=Expired Signer" signer_ext index.txt \
  20000101000000Z 20010101000000Z
issue ocsp ocsp.key 5001 "/C=XX/O=Tessark Test/CN=Tessark Test OCSP Responder" ocsp_ext
issue ec ec.key 6001 "/C=XX/O=Tessark Test/OU=Signers/CN=EC Signer" signer_ext
PKI_DB=index.txt openssl ca -config ca-work/ca.cnf -revoke revoked.pem -crl_reason keyCompromise 2>/dev/null
# A fixed revocation time instead of today's.
sed -i -E 's/^R(\t[^\t]*\t)[0-9]{12}Z,/R\1250101000000Z,/' index.txt

# Certificates for the verification of confirmations, outside the
# responder's index.
newkey ocsp2.key 2048
newkey ocspexp.key 2048
newkey otherca.key 2048
newkey ocspother.key 2048
issue ocsp2 ocsp2.key 5002 "/C=XX/O=Tessark Test/CN=Tessark Test OCSP Two" ocsp_ext ca-work/scratch-index.txt
issue ocspexp ocspexp.key 5003 "/C=XX/O=Tessark Test/CN=Tessark Test OCSP Expired" ocsp_ext \
  ca-work/scratch-index.txt 20000101000000Z 20010101000000Z
issue twin2048 signer2048.key 7001 "/C=XX/O=Tessark Test/OU=Signers/CN=Twin" twin_ext ca-work/scratch-index.txt
: > ca-work/other-index.txt
echo "unique_subject = no" > ca-work/other-index.txt.attr
openssl req -new -key otherca.key -subj "/C=XX/O=Other/CN=Other CA" -out ca-work/otherca.csr
echo 01 > ca-work/serial
PKI_CA_CERT=otherca.pem PKI_CA_KEY=otherca.key PKI_DB=ca-work/other-index.txt openssl ca -batch -notext -selfsign \
  -keyfile otherca.key -config ca-work/ca.cnf -extensions root_ext -startdate "$START" -enddate "$END" \
  -in ca-work/otherca.csr -out otherca.pem 2>/dev/null
PKI_CA_CERT=otherca.pem PKI_CA_KEY=otherca.key issue ocspother ocspother.key 5004 "/C=XX/O=Other/CN=Other OCSP" \
  ocsp_ext ca-work/other-index.txt
rm -f ocsp2.der ocspexp.der twin2048.der otherca.der ocspother.der

# Certificates for the trust configuration, outside the responder's index.
# selfsign NAME KEY SERIAL SUBJECT: a self-signed CA certificate.
selfsign() {
  local name=$1 key=$2 serial=$3 subject=$4
  openssl req -new -key "$key" -subj "$subject" -out "ca-work/$name.csr"
  printf '%X\n' "$serial" | sed 's/^\(.\(..\)*\)$/0\1/' > ca-work/serial
  PKI_CA_CERT=$name.pem PKI_CA_KEY=$key PKI_DB=ca-work/scratch-index.txt openssl ca -batch -notext -selfsign \
    -keyfile "$key" -config ca-work/ca.cnf -extensions root_ext -startdate "$START" -enddate "$END" \
    -in "ca-work/$name.csr" -out "$name.pem" 2>/dev/null
}
issue ocsp-short ocsp.key 5005 "/C=XX/O=Tessark Test/CN=Tessark Test OCSP Responder" ocsp_ext \
  ca-work/scratch-index.txt "$START" 21001231235959Z
issue ocsp-impostor ocsp2.key 5006 "/C=XX/O=Tessark Test/CN=Tessark Test OCSP Responder" ocsp_ext \
  ca-work/scratch-index.txt
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out fakeroot.key
selfsign fakeroot fakeroot.key 9 "/C=XX/O=Tessark Test/CN=Tessark Test Root CA"
for i in $(seq 1 12); do
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "deep$i.key"
done
selfsign deep1 deep1.key 8001 "/C=XX/O=Tessark Test/CN=Deep CA 1"
for i in $(seq 2 12); do
  PKI_CA_CERT=deep$((i - 1)).pem PKI_CA_KEY=deep$((i - 1)).key issue "deep$i" "deep$i.key" $((8000 + i)) \
    "/C=XX/O=Tessark Test/CN=Deep CA $i" root_ext ca-work/scratch-index.txt
done
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out loopa.key
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out loopb.key
selfsign loopa0 loopa.key 8101 "/C=XX/O=Tessark Test/CN=Loop CA A"
PKI_CA_CERT=loopa0.pem PKI_CA_KEY=loopa.key issue loopb loopb.key 8102 "/C=XX/O=Tessark Test/CN=Loop CA B" \
  root_ext ca-work/scratch-index.txt
PKI_CA_CERT=loopb.pem PKI_CA_KEY=loopb.key issue loopa loopa.key 8103 "/C=XX/O=Tessark Test/CN=Loop CA A" \
  root_ext ca-work/scratch-index.txt
rm -f ocsp-short.der ocsp-impostor.der deep*.der loop*.der loopa0.pem

wait "$KEYGEN_PID"
issue signer4096 signer4096.key 4096 \
  "/C=XX/O=Tessark Test/OU=Signers/CN=Last4096,First,40960001/GN=First/SN=Last4096/serialNumber=40960001" signer_ext

# Keys in every form.
for n in 1024 2048 4096; do
  s=signer$n
  openssl pkey -in $s.key -aes256 -passout pass:$PASS -out $s.key.enc.pem
  openssl rsa -in $s.key -traditional -des3 -passout pass:$PASS -out $s.key.des3.pem 2>/dev/null
  openssl pkey -in $s.key -outform DER -out $s.key.der
  openssl pkcs8 -topk8 -in $s.key -v2 aes256 -passout pass:$PASS -outform DER -out $s.key.enc.der
  openssl pkcs12 -export -in $s.pem -inkey $s.key -name "$s" -passout pass:$PASS -out $s.p12
  openssl pkcs12 -export -in $s.pem -inkey $s.key -certfile chain.pem -name "$s" -passout pass:$PASS \
    -out $s-chain.p12
done
openssl pkcs12 -export -in ocsp.pem -inkey ocsp.key -name ocsp -passout pass:$PASS -out ocsp.p12
openssl pkcs12 -export -in ec.pem -inkey ec.key -name ec -passout pass:$PASS -out ec.p12
openssl pkey -in ec.key -outform DER -out ec.key.der
echo "$PASS" > password.txt

# OCSP requests and the responder's answers.
ocsp_req() {  # out cert [extra options]
  local out=$1 cert=$2; shift 2
  openssl ocsp -issuer interca.pem -cert "$cert" -reqout "$out" "$@" >/dev/null
}
ocsp_resp() {  # req out [extra options]
  local req=$1 out=$2; shift 2
  openssl ocsp -index index.txt -CA interca.pem -rsigner ocsp.pem -rkey ocsp.key -reqin "$req" \
    -respout "$out" "$@" >/dev/null
}
ocsp_req ocsp-req-good.der signer2048.pem
ocsp_req ocsp-req-revoked.der revoked.pem
ocsp_req ocsp-req-unknown.der unknown.pem
ocsp_req ocsp-req-nononce.der signer2048.pem -no_nonce
ocsp_resp ocsp-req-good.der ocsp-good.der
ocsp_resp ocsp-req-revoked.der ocsp-revoked.der
ocsp_resp ocsp-req-unknown.der ocsp-unknown.der
ocsp_resp ocsp-req-good.der ocsp-good-keyid.der -resp_key_id
ocsp_resp ocsp-req-nononce.der ocsp-good-nononce.der

# ---- Recipients of encrypted documents -------------------------------------
export PKI_CA_CERT=interca.pem PKI_CA_KEY=interca.key
newkey recipient3072.key 3072
issue recipient3072 recipient3072.key 3072 "/C=XX/O=Tessark Test/OU=Recipients/CN=Recipient 3072" signer_ext \
  ca-work/scratch-index.txt

rm -rf ca-work index.txt.old index.txt.attr.old
echo "test PKI ready in $(pwd)"
