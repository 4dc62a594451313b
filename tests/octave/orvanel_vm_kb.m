function kb = orvanel_vm_kb(field)
% A field of /proc/self/status in kB (VmPeak, VmSize, ...).
  status = fileread('/proc/self/status');
  token = regexp(status, [field ':\s*(\d+) kB'], 'tokens', 'once');
  if isempty(token)
    error('orvanel_test:proc', 'no %s in /proc/self/status', field);
  end
  kb = str2double(token{1});
end
